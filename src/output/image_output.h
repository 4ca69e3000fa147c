// image_output.h: writing double matrices as PNG files and rendering label
// maps with the built-in colour map (output/colormap.cpp).
#pragma once

#include <Eigen/Dense>
#include <string>

// Writes `count` equally sized matrices (consecutive in one array) as the
// channels of one 8-bit PNG, cols pixels wide and rows high, then prints
// "INFO: write the image <name> to local folder." A failed write is ignored.
// Throws std::invalid_argument, writing and printing nothing, for a NULL
// name or channels, a count outside 1 .. 255 or matrices of unequal sizes.
void imwrite(const char *name, Eigen::MatrixXd *channels, int count);

// imwrite through the checked writer (output/checked_write.h): a failed
// write leaves no file. Prints the same line; returns "" or the one-line
// reason ("could not write <name>: ..."). Throws as imwrite does.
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

// The same pictures without a message, for callers that check the result,
// through the checked writers (checked_write.h): each returns "" once the
// file is complete, or "could not write PATH: REASON" (no partial file is
// left).
// pixels: height x width gray levels, row-major (pixel (r, c) at r * width + c).
std::string write_gray_picture(const char *path, const double *pixels, int height, int width);
// labels: R x C, row-major, drawn with the fixed 20-label palette.
std::string write_label_picture(const char *path, const int *labels, int R, int C);
