/* classify.h: the C entry point of classify.so.
 *
 * classify() sorts every overlapping p x p patch of a gray image into one of
 * the 20 components of a PPCA mixture (18 edge orientations, texture, flat),
 * refining the built-in mixture on the image by EM. It writes noisy.png and
 * patchmap.png into the current working directory.
 *
 * Ownership: the returned array belongs to the caller. Release it with
 * classify_free() (any host) or with the array form of delete (C++ hosts).
 */
#ifndef PATCHCLASS_CLASSIFY_H
#define PATCHCLASS_CLASSIFY_H

#ifdef __cplusplus
extern "C" {
#endif

/* image: height x width gray levels (0..255 scale), row-major, only read.
 * patch: the patch side, must be 7. iterations: EM iterations, >= 1.
 * sigma: noise standard deviation of the image, in gray levels, > 0.
 * Returns (height - patch + 1) * (width - patch + 1) labels in 0..19,
 * row-major, or NULL after printing one "ERROR: " line on standard error
 * when the arguments are refused or memory runs out. */
int *classify(const double *image, int height, int width, int patch,
              int iterations, double sigma);

/* Releases an array returned by classify(). NULL is accepted. */
void classify_free(int *labels);

/* The message of the last refusal of classify() on the calling thread
 * (without the "ERROR: " prefix), or "" when the last call succeeded or no
 * call was made. The text stays valid until the next classify() call on the
 * same thread. */
const char *classify_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
