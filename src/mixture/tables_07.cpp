// PLACEHOLDER: replaced by the trained tables.
#include "mixture/data_provider.h"
const double DataProvider::prior_07[20] = {};
const double DataProvider::mu_07[20 * 49] = {};
const double DataProvider::cov_07[20 * 49 * 49] = {};
