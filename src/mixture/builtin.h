// builtin.h: the built-in starting mixture as an owning value.
#pragma once

#include "core/mixture.h"

// read_config's mixture (K = 20, D = 49, q = 24) without its message line.
patchclass::Mixture builtin_mixture();
