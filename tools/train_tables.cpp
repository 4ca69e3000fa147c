// train_tables.cpp: trains the built-in mixture tables (mean patch and
// covariance of each of the 20 components) from a fixed set of natural
// images and writes them as the C++ source of DataProvider::mu_07, cov_07 and
// prior_07.
//
// Every 7x7 window of every image (step 1) is taken in all 8 orientations of
// the square (rotations by 90 degrees and mirror images), sorted into a group
// by tools/patch_groups, and each group's mean patch and covariance about that
// mean are accumulated. The 8 symmetries balance the two polarities of every
// edge (a half turn swaps the bright and dark side but keeps the line) and
// give every orientation bin the same amount of data. Sums run in a fixed
// order, so the output is the same bytes on every run on the same machine.
//
// Usage: train_tables --data-dir DIR --out FILE [--corpus-note TEXT]
#include <Eigen/Dense>
#include <cinttypes>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io_png.h"
#include "mixture/mixture.h"
#include "patch_groups.h"

namespace {

using tables::kDim;
using tables::kGroups;
using tables::kSide;
using tables::Patch;

// The training corpus, in the order in which it is summed.
const char *const kCorpus[] = {"astronaut.png", "brick.png",  "chelsea.png",
                               "coffee.png",    "coins.png",  "grass.png",
                               "gravel.png",    "moon.png",   "motorcycle_left.png"};
constexpr int kTransforms = 8;

// The prior weights are fixed values of the model, not estimated here; they
// are written out as these exact literals.
const char *const kPriorText[kGroups] = {
    "0.0494861",  "0.014194",   "0.00980382", "0.0110409", "0.0148034",
    "0.0101499",  "0.008373",   "0.00927554", "0.0163883", "0.0188922",
    "0.00947096", "0.00828026", "0.0105424",  "0.0151843", "0.0109415",
    "0.00953886", "0.0129884",  "0.0304531",  "0.284644",  "0.445549"};

struct GrayImage {
  std::string name;
  int width = 0, height = 0;
  std::vector<double> pixels;  // row-major, 0..255
  int rows() const { return height - kSide + 1; }
  int cols() const { return width - kSide + 1; }
  Patch patch(int i, int j) const {
    Patch x;
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c)
        x[r * kSide + c] = pixels[static_cast<size_t>(i + r) * width + (j + c)];
    return x;
  }
};

bool read_gray(const std::string &dir, const std::string &name, GrayImage &img) {
  const std::string path = dir + "/" + name;
  size_t nx = 0, ny = 0;
  float *buf = read_png_f32_gray(path.c_str(), &nx, &ny);
  if (!buf) {
    std::fprintf(stderr, "train_tables: cannot read %s as a gray PNG\n", path.c_str());
    return false;
  }
  img.name = name;
  img.width = static_cast<int>(nx);
  img.height = static_cast<int>(ny);
  img.pixels.assign(buf, buf + nx * ny);
  std::free(buf);
  return true;
}

// Synthetic edge with line angle theta (degrees, counterclockwise on screen)
// through the patch centre; +1 polarity puts the bright side to the left of
// the line direction.
Patch synthetic_edge(double theta_deg, double polarity) {
  const double t = theta_deg * 3.14159265358979323846 / 180.0;
  Patch x;
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      const double u = c - 3.0, v = 3.0 - r;  // screen axes: right, up
      const double d = -std::sin(t) * u + std::cos(t) * v;
      x[r * kSide + c] = 100.0 + polarity * 40.0 * std::tanh(d);
    }
  return x;
}

// Guards the angle convention: an edge drawn at every bin centre, of either
// polarity, must be recognised in its own bin.
bool check_orientation_convention() {
  bool ok = true;
  for (int k = 0; k < tables::kOrientedGroups; ++k)
    for (double pol : {1.0, -1.0}) {
      const auto f = tables::patch_features(synthetic_edge(10.0 * k, pol));
      if (tables::orientation_bin(f.line_deg) != k) {
        std::fprintf(stderr, "train_tables: edge at %d deg measured at %.2f deg\n", 10 * k,
                     f.line_deg);
        ok = false;
      }
    }
  return ok;
}

// Group labels of every (window, symmetry) of one image, index
// ((i * cols) + j) * 8 + t. Each entry depends on its own window only, so
// the parallel loop gives the same labels as a sequential one.
std::vector<int8_t> label_image(const GrayImage &img, const tables::GroupingRule &rule) {
  const int R = img.rows(), C = img.cols();
  std::vector<int8_t> labels(static_cast<size_t>(R) * C * kTransforms);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      const Patch x = img.patch(i, j);
      for (int t = 0; t < kTransforms; ++t) {
        const auto f = tables::patch_features(tables::transform_patch(x, t));
        labels[(static_cast<size_t>(i) * C + j) * kTransforms + t] =
            static_cast<int8_t>(tables::assign_group(f, rule));
      }
    }
  return labels;
}

struct GroupStats {
  int64_t count = 0;
  Eigen::VectorXd mean;  // 49
  Eigen::MatrixXd cov;   // 49 x 49, exactly symmetric
};

// Mean and covariance about the mean (divided by the count) of one group,
// in two passes over the corpus in a fixed order. The scatter is accumulated
// in blocks of centred patches; only its upper triangle is formed
// (rank update) and then mirrored, so (i, j) and (j, i) are the same double.
GroupStats group_stats(int g, const std::vector<GrayImage> &images,
                       const std::vector<std::vector<int8_t>> &labels) {
  GroupStats s;
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(kDim);
  auto for_each_member = [&](auto &&visit) {
    for (size_t m = 0; m < images.size(); ++m) {
      const GrayImage &img = images[m];
      const int R = img.rows(), C = img.cols();
      for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
          const size_t base = (static_cast<size_t>(i) * C + j) * kTransforms;
          bool any = false;
          for (int t = 0; t < kTransforms; ++t) any |= labels[m][base + t] == g;
          if (!any) continue;
          const Patch x = img.patch(i, j);
          for (int t = 0; t < kTransforms; ++t)
            if (labels[m][base + t] == g) visit(tables::transform_patch(x, t));
        }
    }
  };
  // mu = (1/N) sum x
  for_each_member([&](const Patch &y) {
    for (int d = 0; d < kDim; ++d) sum[d] += y[d];
    ++s.count;
  });
  s.mean = s.count > 0 ? Eigen::VectorXd(sum / static_cast<double>(s.count))
                       : Eigen::VectorXd::Zero(kDim);

  // S = sum (x - mu)(x - mu)^T, upper triangle, blocks of kBlock columns.
  // Eigen splits each rank update's kBlock columns by its cache sizes, and
  // the split sets the order of the sums: the sizes are fixed at build time
  // (CMakeLists.txt), so the bytes written are the same on every machine.
  constexpr int kBlock = 1024;
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(kDim, kDim);
  Eigen::MatrixXd X(kDim, kBlock);
  int filled = 0;
  auto flush = [&]() {
    if (filled == 0) return;
    S.selfadjointView<Eigen::Upper>().rankUpdate(X.leftCols(filled));
    filled = 0;
  };
  for_each_member([&](const Patch &y) {
    for (int d = 0; d < kDim; ++d) X(d, filled) = y[d] - s.mean[d];
    if (++filled == kBlock) flush();
  });
  flush();
  // C = S / N, mirrored from the upper triangle.
  s.cov = Eigen::MatrixXd::Zero(kDim, kDim);
  if (s.count > 0)
    for (int j = 0; j < kDim; ++j)
      for (int i = 0; i <= j; ++i) {
        const double v = S(i, j) / static_cast<double>(s.count);
        s.cov(i, j) = v;
        s.cov(j, i) = v;
      }
  return s;
}

// Summary line of one component: mean level range, per-pixel standard
// deviation range, leading eigenvector against the uniform vector, its share
// of the trace, the smallest eigenvalue.
void print_summary(int g, const GroupStats &s) {
  Eigen::MatrixXd C = s.cov, U;
  Eigen::VectorXd lambda;
  deduce_eigens(C, kDim / 2, kDim, g, kGroups, 0.0, false, false, U, lambda);
  const double cosine = std::abs(U.col(0).sum()) / std::sqrt(static_cast<double>(kDim));
  const double share = lambda[0] / C.trace();
  const Eigen::VectorXd sd = C.diagonal().cwiseSqrt();
  std::printf(
      "  %2d %10" PRId64 "  mean %7.2f..%7.2f (avg %6.2f)  sd %6.2f..%6.2f  cos %.4f  share "
      "%.4f  l0/l1 %9.1f  l_min %9.4f\n",
      g, s.count, s.mean.minCoeff(), s.mean.maxCoeff(), s.mean.mean(), sd.minCoeff(),
      sd.maxCoeff(), cosine, share, lambda[0] / lambda[1], lambda[kDim - 1]);
}

void write_values(FILE *out, const char *decl, const std::vector<double> &v, int per_line) {
  std::fprintf(out, "%s = {\n", decl);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % per_line == 0) std::fputs("   ", out);
    std::fprintf(out, " %.17g,", v[i]);
    if (i % per_line == static_cast<size_t>(per_line - 1) || i + 1 == v.size())
      std::fputc('\n', out);
  }
  std::fputs("};\n", out);
}

bool write_tables(const std::string &path, const std::string &data_dir,
                  const std::string &corpus_note, const tables::GroupingRule &rule,
                  const std::vector<GroupStats> &stats) {
  FILE *out = std::fopen(path.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "train_tables: cannot write %s\n", path.c_str());
    return false;
  }
  std::fputs("// tables_07.cpp: the built-in mixture tables for 7x7 patches.\n", out);
  std::fputs("//\n// GENERATED FILE, do not edit. Written by tools/train_tables, run as\n", out);
  std::fputs("//   scripts/train-tables.sh (make tables)\n", out);
  std::fprintf(out, "// from the gray versions of these images in %s", data_dir.c_str());
  if (!corpus_note.empty()) std::fprintf(out, " (%s)", corpus_note.c_str());
  std::fputs(":\n//  ", out);
  for (const char *name : kCorpus) std::fprintf(out, " %s", name);
  std::fputs("\n//\n", out);
  std::fputs("// Every 7x7 window in all 8 symmetries of the square, grouped by\n", out);
  std::fprintf(out,
               "// within-patch standard deviation s and structure-tensor coherence c:\n"
               "//   19 flat: s < %g;  18 textural: %g <= s <= %g and c < %g;\n"
               "//   0..17 oriented: %g <= s <= %g and c >= %g, edge line at k*10 +- 5 deg.\n",
               rule.flat_max_spread, rule.textural_min_spread, rule.textural_max_spread,
               rule.textural_max_coherence,
               rule.oriented_min_spread, rule.oriented_max_spread, rule.oriented_min_coherence);
  std::fputs("// mu_07: group means; cov_07: covariances about the group means (divided\n", out);
  std::fputs("// by the group size), column by column. prior_07: fixed model weights.\n", out);
  std::fputs("#include \"core/data_provider.h\"\n\n", out);

  std::fputs("const double DataProvider::prior_07[20] = {\n", out);
  for (int k = 0; k < kGroups; ++k) std::fprintf(out, "    %s,\n", kPriorText[k]);
  std::fputs("};\n\n", out);

  std::vector<double> mu, cov;
  for (const auto &s : stats) {
    for (int d = 0; d < kDim; ++d) mu.push_back(s.mean[d]);
    for (int j = 0; j < kDim; ++j)
      for (int i = 0; i < kDim; ++i) cov.push_back(s.cov(i, j));
  }
  write_values(out, "const double DataProvider::mu_07[20 * 49]", mu, 4);
  std::fputc('\n', out);
  write_values(out, "const double DataProvider::cov_07[20 * 49 * 49]", cov, 4);
  const bool ok = std::fclose(out) == 0;
  if (!ok) std::fprintf(stderr, "train_tables: error writing %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::string data_dir, out_path, corpus_note;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (a + 1 < argc && arg == "--data-dir") data_dir = argv[++a];
    else if (a + 1 < argc && arg == "--out") out_path = argv[++a];
    else if (a + 1 < argc && arg == "--corpus-note") corpus_note = argv[++a];
    else {
      std::fprintf(stderr, "usage: train_tables --data-dir DIR --out FILE [--corpus-note TEXT]\n");
      return 2;
    }
  }
  if (data_dir.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: train_tables --data-dir DIR --out FILE [--corpus-note TEXT]\n");
    return 2;
  }
  if (!check_orientation_convention()) return 1;
  const tables::GroupingRule rule = tables::default_rule();
  std::vector<GrayImage> images;
  std::vector<std::vector<int8_t>> labels;
  for (const char *name : kCorpus) {
    GrayImage img;
    if (!read_gray(data_dir, name, img)) return 1;
    labels.push_back(label_image(img, rule));
    std::printf("read %-20s %4d x %4d, %8d windows\n", name, img.width, img.height,
                img.rows() * img.cols());
    std::fflush(stdout);
    images.push_back(std::move(img));
  }

  std::vector<GroupStats> stats(kGroups);
  // Groups are independent; each one is summed by one thread in corpus order.
#pragma omp parallel for schedule(dynamic)
  for (int g = 0; g < kGroups; ++g) stats[g] = group_stats(g, images, labels);

  int64_t total = 0, assigned = 0;
  for (const auto &l : labels) total += static_cast<int64_t>(l.size());
  for (const auto &s : stats) assigned += s.count;
  std::printf("patches (windows x 8 symmetries): %" PRId64 ", grouped %" PRId64
              " (%.1f %%), left out %" PRId64 "\n",
              total, assigned, 100.0 * assigned / total, total - assigned);
  std::printf("component  patches  summary\n");
  for (int g = 0; g < kGroups; ++g) {
    if (stats[g].count < 2 * kDim) {
      std::fprintf(stderr, "train_tables: group %d has only %" PRId64 " patches\n", g,
                   stats[g].count);
      return 1;
    }
    print_summary(g, stats[g]);
  }
  if (!write_tables(out_path, data_dir, corpus_note, rule, stats)) return 1;
  std::printf("wrote %s\n", out_path.c_str());
  return 0;
}
