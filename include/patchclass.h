/* patchclass.h: the side-effect-free C interface of classify.so.
 *
 * classify() (classify.h) keeps its historical behaviour: it writes
 * noisy.png and patchmap.png into the working directory and prints INFO
 * lines. The functions here do none of that unless asked: no file, no line
 * on standard output or standard error. Diagnostics reach the caller as
 * counts in the result and, if a message callback is set, as text.
 *
 * Threads: every function is safe to call from several threads at once on
 * different data. Each call uses the library's OpenMP team internally.
 * OpenBLAS: while a call is running, OpenBLAS runs one thread per call
 * process-wide (its thread count is set to 1; BLAS calls the host makes
 * meanwhile run on one thread too). When the last running call ends, the
 * count it found is restored, unless the host set another count meanwhile,
 * which then stays (a count of 1 set meanwhile cannot be told from the
 * library's own and is replaced by the one found).
 * Errors: a refused call returns NULL (or -1) and leaves a one-line message
 * for patchclass_last_error() on the calling thread.
 *
 * Model shape: 7 x 7 patches (D = 49 values, flattened row by row), K = 20
 * components: 18 edge orientations (component k: edges near k * 10 degrees),
 * the textural component 18 and the flat component 19.
 */
#ifndef PATCHCLASS_PATCHCLASS_H
#define PATCHCLASS_PATCHCLASS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PATCHCLASS_PATCH_SIDE 7
#define PATCHCLASS_DIM (PATCHCLASS_PATCH_SIDE * PATCHCLASS_PATCH_SIDE)
#define PATCHCLASS_COMPONENTS 20
/* Factors per component: D / 2 (truncated) for the 18 ordinary components,
 * D - 1 for the textural one, 1 for the flat one. */
#define PATCHCLASS_FACTORS_ORDINARY (PATCHCLASS_DIM / 2)
#define PATCHCLASS_FACTORS_TOTAL \
  ((PATCHCLASS_COMPONENTS - 2) * PATCHCLASS_FACTORS_ORDINARY + (PATCHCLASS_DIM - 1) + 1)

/* sigma value that asks the library to estimate the noise level. */
#define PATCHCLASS_SIGMA_AUTO (-1.0)

/* The library's version, "MAJOR.MINOR.PATCH". */
const char *patchclass_version(void);

/* The message of the last refused call on the calling thread ("" if none). */
const char *patchclass_last_error(void);

/* n_k and the offset of component k's first factor among all
 * PATCHCLASS_FACTORS_TOTAL factors (k in 0 .. 19; -1 outside). */
int patchclass_factor_count(int k);
int patchclass_factor_offset(int k);

/* A mixture as plain arrays. Component k's mean is means[k * D .. k * D + D - 1];
 * its loading matrix W_k (D x n_k, column-major) starts at
 * loadings + D * patchclass_factor_offset(k). A plain value: copy it freely. */
typedef struct patchclass_mixture {
  double priors[PATCHCLASS_COMPONENTS];
  double means[PATCHCLASS_COMPONENTS * PATCHCLASS_DIM];
  double loadings[PATCHCLASS_FACTORS_TOTAL * PATCHCLASS_DIM];
} patchclass_mixture;

/* Fills *out with the built-in starting mixture. Returns 0, or -1 for NULL. */
int patchclass_mixture_builtin(patchclass_mixture *out);

/* Called on the calling thread as work proceeds: `iteration` (0-based) of
 * `iterations` passes, `rows_done` of `rows_total` patch rows of that pass.
 * Both callbacks run inside the call's OpenMP parallel region (the calling
 * thread is its thread 0): OpenMP work a callback starts runs on one thread
 * unless nesting is enabled, and omp_set_num_threads there lasts only until
 * the call returns. A callback may call the library again. */
typedef void (*patchclass_progress_fn)(void *user, int iteration, int iterations,
                                       int rows_done, int rows_total);
/* Called on the calling thread with diagnostics as text: each call carries
 * the diagnostics of one or more patches (at present those of one patch row),
 * as whole lines each ended by '\n'; the calls come in patch order. */
typedef void (*patchclass_message_fn)(void *user, const char *text);
/* Asked on the calling thread, at most about every 10 ms of a long call
 * (where progress is reported), whether to stop: a nonzero return ends the
 * call as soon as the rows in hand are done. The call then returns its
 * failure result with "NAME: cancelled by the caller" for
 * patchclass_last_error(), and nothing it made is kept (no result, no
 * noisy.png it wrote). Read a flag set elsewhere (another thread, a signal
 * handler) here; the library never calls it from another thread. */
typedef int (*patchclass_cancel_fn)(void *user);

typedef struct patchclass_options {
  int iterations;              /* EM iterations, >= 1 (default 5) */
  double sigma;                /* noise standard deviation in gray levels (0..255
                                  scale), > 0, or PATCHCLASS_SIGMA_AUTO (default; refused
                                  where patchclass_estimate_sigma refuses the image) */
  int want_responsibilities;   /* nonzero: fill result->responsibilities */
  const char *output_dir;      /* non-NULL, not "": write noisy.png and patchmap.png there
                                  (a failed call removes the noisy.png it wrote) */
  int print_info;              /* nonzero: the INFO lines of classify() on stdout */
  patchclass_progress_fn progress;
  void *progress_user;
  patchclass_message_fn message;
  void *message_user;
  patchclass_cancel_fn cancel; /* patchclass_fit and the denoisers; NULL: never stopped */
  void *cancel_user;
  int refine;                  /* the denoisers: nonzero (default) refines a gray picture's
                                  result with the built-in learned network where sigma is in
                                  its trained range; 0 leaves that step out */
} patchclass_options;

/* Sets the defaults above (no files, no output, no callbacks). */
void patchclass_options_init(patchclass_options *options);

typedef struct patchclass_result {
  int height, width;           /* the image */
  int rows, cols;              /* R = height - 6, C = width - 6 patch positions */
  int iterations;
  double sigma;                /* the sigma used (given or estimated) */
  int sigma_estimated;         /* nonzero when sigma was estimated */
  int *labels;                 /* R * C labels 0 .. 19, row-major */
  double *responsibilities;    /* R * C * K, patch (i, j) at [(i * C + j) * K], or NULL */
  patchclass_mixture mixture;  /* the mixture the labels were computed with */
  long long component_counts[PATCHCLASS_COMPONENTS]; /* patches per label */
  long long fallback_count;    /* patches given the last component because no
                                  density was usable (zero, infinite or NaN sum) */
  long long density_messages;  /* "find inf density" diagnostics */
  long long sum_messages;      /* "wrong density sum" diagnostics */
} patchclass_result;

/* Classifies one gray image (height x width doubles, row-major, 0..255 scale)
 * with options (NULL: the defaults). Returns a new result, or NULL after a
 * refusal (the same refusals and texts as classify()). */
patchclass_result *patchclass_fit(const double *image, int height, int width,
                                  const patchclass_options *options);

/* Releases a result (NULL accepted). */
void patchclass_result_free(patchclass_result *result);

/* Noise standard deviation of a gray image (0..255 scale), assuming white,
 * signal-independent Gaussian noise. Returns 0 and stores it in *sigma, or -1
 * after a refusal: fewer than 1296 patch positions (e.g. below 42 x 42 pixels,
 * where few patches would bias the estimate low by more than about 3 %), a
 * value not finite, a constant image, NULL, a size whose values could not be
 * in memory. Patches touching the image's minimum or maximum are left out
 * (no-data markers such as -DBL_MAX do not change the estimate), unless too
 * few others remain. sigma scales with the image, also
 * for values whose squares overflow or underflow (the image is measured
 * scaled by a power of two); an estimate that is not finite is refused. With
 * PATCHCLASS_SIGMA_AUTO, patchclass_fit and patchclass_denoise refuse an
 * estimate whose square is not a finite normal number (values near 1e154
 * and beyond). */
int patchclass_estimate_sigma(const double *image, int height, int width, double *sigma);

/* Denoises a gray image (0..255 scale) with the mixture fitted on it (at the
 * picture's scale and at half and a quarter of it), averaged with an estimate
 * from groups of similar patches shrunk to low rank. Returns a new height x
 * width row-major array (release with patchclass_image_free), or NULL after a
 * refusal: the refusals of patchclass_fit, pictures whose values are so
 * large that the estimate overflows, one extreme value among ordinary ones
 * (beyond the precision of the overlap sums), and pictures off the 0..255
 * scale (every |value| below 1 or some above 1e5) most of whose patches no
 * component explains while the noise is not negligible. A patch no component
 * explains keeps its values. options->output_dir is ignored; progress
 * counts the passes of every scale. A picture that was clipped (many pixels at
 * its smallest or largest value, as in an 8-bit picture with black or white
 * areas) gets the bias of its clipped noise removed near those values.
 * Last, for sigma from 5 to 60, the built-in learned network refines the
 * result (options->refine; 0 leaves that step out).
 * With PATCHCLASS_SIGMA_AUTO the estimate is raised to at least the rounding
 * noise of the picture's steps: sqrt(1/12) when every value is a whole
 * number, else sqrt(1/12) * 255 / 65535, that of 16-bit samples (patchclass_fit
 * raises it to sqrt(1/12) on every picture). */
double *patchclass_denoise(const double *image, int height, int width,
                           const patchclass_options *options);

/* Denoises a picture of `channels` samples per pixel: 1 gray, 2 gray + alpha,
 * 3 RGB, 4 RGBA; height x width x channels doubles, interleaved row-major,
 * 0..255 scale (as patchclass_read_samples gives them). options->sigma is
 * the noise of each colour sample; PATCHCLASS_SIGMA_AUTO takes the mean of
 * the estimates of the colour channels. RGB is taken to the planes
 * Y = (R + G + B) / 3, Cb = (R - B) / 2 + 127.5, Cr = (R - 2 G + B) / 4 + 127.5,
 * whose noise stays white and independent; each is denoised as by
 * patchclass_denoise with its own sigma (sigma / sqrt(3), sigma / sqrt(2),
 * sigma sqrt(6) / 4) but without the groups' estimate (it would double the
 * time of a colour call) and taken back, and the bias of clipped noise is
 * removed in R, G and B. Equal R, G and B are denoised once, as gray with
 * sigma. Alpha is copied unchanged. Returns a new array of the same layout
 * (release with patchclass_image_free), or NULL after a refusal: those of
 * patchclass_denoise for any plane, channels not 1 .. 4, a sample not
 * finite. Progress counts the passes of every plane. */
double *patchclass_denoise_samples(const double *samples, int height, int width, int channels,
                                   const patchclass_options *options);

/* The noise of each colour sample of a picture in the layout of
 * patchclass_denoise_samples: the mean of patchclass_estimate_sigma's
 * estimates of R, G and B (of the gray channel for 1 or 2 channels, and of
 * the one plane when R, G and B are equal), leaving out a constant channel;
 * alpha is not measured. This is the sigma patchclass_denoise_samples takes,
 * and uses with PATCHCLASS_SIGMA_AUTO (there each channel's estimate is
 * first raised to at least the floor patchclass_denoise uses: sqrt(1/12) on
 * whole gray levels, sqrt(1/12) * 255 / 65535 on finer steps). For noise independent in R, G and B it is about 1.33 times
 * patchclass_estimate_sigma of the luminance. Returns 0 and stores it in
 * *sigma, or -1 after a refusal (*sigma left alone): NULL, channels not
 * 1 .. 4, a sample not finite, the size and value refusals of
 * patchclass_estimate_sigma, every colour channel constant. */
int patchclass_estimate_sigma_samples(const double *samples, int height, int width, int channels,
                                      double *sigma);
void patchclass_image_free(double *image);

/* Summable sufficient statistics of one maximisation step, gathered from a
 * set of patches under a mixture: for component k, with responsibilities g
 * and y = x - mu_k, t = W_k^T y:
 *   N[k] = sum g,  s[k * D ..] = sum g y,
 *   G (layout of loadings) = sum g y t^T,  h[offset_k ..] = sum g t.
 * Statistics of disjoint patch sets under the same mixture add up. */
typedef struct patchclass_statistics {
  double patches;              /* patch positions seen */
  double N[PATCHCLASS_COMPONENTS];
  double s[PATCHCLASS_COMPONENTS * PATCHCLASS_DIM];
  double G[PATCHCLASS_FACTORS_TOTAL * PATCHCLASS_DIM];
  double h[PATCHCLASS_FACTORS_TOTAL];
  long long fallback_count;
  long long density_messages;
  long long sum_messages;
  long long rejected;          /* patches whose contribution was not finite */
} patchclass_statistics;

/* Zeroes *stats. */
void patchclass_statistics_clear(patchclass_statistics *stats);
/* acc += add, element by element. */
void patchclass_statistics_add(patchclass_statistics *acc, const patchclass_statistics *add);

/* One expectation pass over the patch positions of a tile (height x width
 * pixels, row-major; (height - 6) x (width - 6) positions) under mixture:
 * fills *stats (if non-NULL, overwritten) and labels (if non-NULL, R * C).
 * Returns 0, or -1 after a refusal. */
int patchclass_tile_statistics(const patchclass_mixture *mixture, const double *tile, int height,
                               int width, double sigma, patchclass_statistics *stats,
                               int *labels);

/* The counts of numerical trouble of one pass (the four counters of
 * patchclass_statistics). */
typedef struct patchclass_trouble_counts {
  long long fallback_count;
  long long density_messages;
  long long sum_messages;
  long long rejected;
} patchclass_trouble_counts;

/* The labels of one expectation pass over a tile (as patchclass_tile_statistics
 * with the same arguments gives them, R * C) without gathering statistics,
 * about half the work; the pass's counts in *counts if non-NULL (overwritten).
 * Returns 0, or -1 after a refusal (labels NULL among them). */
int patchclass_tile_labels(const patchclass_mixture *mixture, const double *tile, int height,
                           int width, double sigma, int *labels,
                           patchclass_trouble_counts *counts);

/* The maximisation step from summed statistics: updates *mixture in place
 * as patchclass_fit's own steps do. A component with no weight keeps its mean
 * and loading matrix (prior 0); so does a component whose sums s, G or h are
 * not finite (sums beyond the double range, e.g. of pixel values near 1e150)
 * or whose new mean or loading matrix would not be finite (its prior becomes
 * N[k] / patches); the other components are updated. Statistics of no patch
 * change nothing. Returns 0, or -1 after a refusal (NULL, sigma, a mixture
 * not finite, and statistics no pass gives: patches or N[k] negative or not
 * finite). */
int patchclass_maximise(patchclass_mixture *mixture, const patchclass_statistics *stats,
                        double sigma);

/* ---- Image files -------------------------------------------------------
 * Readers of the pictures users have: PNG of every colour type and bit depth
 * (palette expanded to colour), JPEG (gray or colour) and TIFF (8 or 16 bits,
 * gray or RGB, strips or tiles), chosen by the file's first bytes; "-" reads
 * standard input; a NULL or empty path is refused. Samples come on the 0..255
 * scale; 16-bit samples keep their precision (v * 255 / 65535). Pictures above the reading limits
 * (PATCHCLASS_MAX_PIXELS pixels, default 2^26; sides up to 1000000) are refused. A refusal
 * returns NULL with a one-line message for patchclass_last_error(). */

typedef struct patchclass_image_info {
  int height, width;
  int channels;          /* samples per pixel of patchclass_read_samples: 1 gray,
                            2 gray + alpha, 3 RGB, 4 RGBA (palette: 3) */
  int bit_depth;         /* bits per sample in the file */
  char format[8];        /* "PNG", "JPEG" or "TIFF" */
  char colour[32];       /* "gray", "gray+alpha", "RGB", "RGBA", "palette", "YCbCr", ... */
} patchclass_image_info;

/* The gray picture of a file: height x width doubles, row-major, 0..255;
 * colour as luminance (6969 R + 23434 G + 2365 B) / 32768, alpha ignored.
 * info (may be NULL) receives what the file was. Release with
 * patchclass_image_free. */
double *patchclass_read_gray(const char *path, patchclass_image_info *info);

/* The samples of a file: height x width x channels doubles, interleaved
 * row-major, 0..255. Release with patchclass_image_free. */
double *patchclass_read_samples(const char *path, patchclass_image_info *info);

#ifdef __cplusplus
}
#endif

#endif
