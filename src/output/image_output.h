// image_output.h: writing double matrices as PNG files and rendering label maps.
#pragma once

#include <Eigen/Dense>
#include <string>

// Writes `count` equally sized matrices (consecutive in one array) as the
// channels of one 8-bit PNG, cols pixels wide and rows high, then prints
// "INFO: write the image <name> to local folder." A failed write is ignored.
void imwrite(const char *name, Eigen::MatrixXd *channels, int count);

// imwrite through the checked writer (output/checked_write.h): a failed
// write leaves no file. Prints the same line; returns "" or the one-line
// reason ("could not write <name>: ...").
std::string imwrite_checked(const char *name, Eigen::MatrixXd *channels, int count);

// Index e (0 .. 63) into DataProvider::colormap of the label at L = label - m
// in a range of K labels: e = ceil((64 / K) (L + 1)) - 1, evaluated in
// doubles in this order (0 <= L <= K - 1).
int patch_map_colour(double L, double K);

// Renders an R x C label map as an RGB picture C wide and R high with the
// built-in colour map: fixed = true uses the 20-label palette and writes
// "patchmap.png"; fixed = false spreads the observed label range over the
// whole colour map and writes "othermap.png".
void print_patch_map(const Eigen::MatrixXi &labels, bool fixed);

// print_patch_map through imwrite_checked; returns "" or its reason.
std::string print_patch_map_checked(const Eigen::MatrixXi &labels, bool fixed);
