// PLACEHOLDER: replaced by the colour map table.
#include "mixture/data_provider.h"
const double DataProvider::colormap[192] = {};
