// label_table.h: the table of labels found, as printed after a classification.
#pragma once

#include <string>

#include "fit_run.h"

namespace patchcli {

// The components found with their names, patchmap.png colours, counts and
// shares of all patches, a total line, and, when the library gave some
// patches the last component by rule, a line saying how many, and one for
// the numeric trouble the library met.
std::string label_table(const FitOutcome &fit);

}  // namespace patchcli
