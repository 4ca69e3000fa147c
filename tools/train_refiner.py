#!/usr/bin/python3
"""train_refiner.py: trains the small CNN that refines the denoiser's result
and writes its weights as C++ source (src/pipeline/refiner_weights.cpp).

    PATCHCLASS_LIBRARY=build/classify.so /usr/bin/python3 tools/train_refiner.py
        [--library build/classify.so] [--python-dir python] [--cache FILE.npz]
        [--checkpoint FILE.pt] [--weights src/pipeline/refiner_weights.cpp]
        [--summary FILE.json] [--threads 8] [--steps 5000] ...

    /usr/bin/python3 tools/train_refiner.py --export-only FILE.pt [--weights ...]

Needs numpy, scikit-image and PyTorch (Debian: python3-numpy, python3-skimage,
python3-torch). Only this trainer needs PyTorch; the library does not.

Steps:
  1. Training set (cached in --cache, rebuilt when the library file or the
     settings of the set change): 256 x 256 crops, on a regular grid of
     ceil(H / 256) x ceil(W / 256) positions spread over the picture, of the
     nine pictures the built-in mixture tables were trained on (astronaut,
     brick, chelsea, coffee, coins, grass, gravel, moon and the left picture
     of stereo_motorcycle), in gray 0..255. Each crop gets Gaussian noise
     (rounded, clipped to 8 bits) at every sigma of --sigmas, --draws draws
     each, seed 700000 + 1000 * crop + 10 * sigma + draw (far from the seeds
     the evaluations use), and the library's result for it,
     patchclass.denoise(y, sigma=s, refine=False). patchclass is imported
     from --python-dir (default: this tree's python/) and loads the library
     given by --library or $PATCHCLASS_LIBRARY: give the build of the tree
     the weights are for, since the network learns to correct its output.
     Validation: the centre 256 x 256 crop of immunohistochemistry in gray,
     noise seed 1000 + sigma, at every sigma.
  2. Training: the network f sees the planes (y - r) / 255, the steps of r
     along rows and down columns / 255 (the mirrored pixel past the last
     ones) and sigma / 50; the correction is f - f0, f0 being f on a flat
     picture (the first three planes zero), so a flat picture is left as it
     is; target (clean - r) / 255. 3 x 3 convolutions with reflect padding
     and ReLU between them, the last one (one channel) zero-initialised;
     Adam with a one-cycle learning rate; random patches with random
     rotations and flips. The squared errors are weighted by (20 / sigma)^2,
     so that every sigma counts by its relative error (its PSNR) rather than
     the high ones by their larger errors (--loss-weight plain: unweighted).
     Every --check-every steps the mean validation PSNR over the sigmas is
     printed; the network at the end of the schedule is kept and saved to
     --checkpoint (the validation picture's mean moves by a few hundredths
     of a dB from one check to the next once training has settled, too
     little to choose a step by).
  3. Export of the network to --weights (through a temporary file,
     renamed when complete), every value printed so that it reads back to
     the same float.
  4. Report: validation PSNR per sigma of the library and of the refined
     result, printed and written to --summary (JSON) with the settings, the
     torch version and the seconds taken.

Randomness is fixed (torch.manual_seed, numpy Generator, fixed thread count,
deterministic algorithms), so a rerun with the same library, torch version,
CPU and --threads should give the same network.
"""

import argparse
import copy
import hashlib
import json
import math
import os
import shlex
import sys
import textwrap
import time

import numpy as np

TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGMAS = (5, 10, 15, 20, 30, 40, 50, 60)
CROP = 256
SEED_BASE = 700000
VALUE_SCALE = 255.0
SIGMA_SCALE = 50.0
PLANES = 4  # y - r, the two steps of r, sigma
LOSS_SIGMA = 20.0  # the sigma whose squared errors count with weight 1
# What a checkpoint holds besides the weights (see train()).
CHECKPOINT_KEYS = {"state_dict", "step", "val_mean", "val_psnr", "sigmas", "layers", "channels",
                   "command", "torch"}
# Changes whenever the way the set is made changes, so that an old cache is rebuilt.
SET_VERSION = 1


def import_torch():
    """PyTorch, or a clear message and exit status 2 when it is missing."""
    try:
        import torch
    except ImportError as e:
        sys.exit(f"train_refiner.py: cannot import torch ({e}); install PyTorch "
                 "(Debian: apt-get install python3-torch; elsewhere: pip install torch)")
    return torch


def parse_args(argv):
    ap = argparse.ArgumentParser(
        description="Trains the denoiser's refiner network and writes its weights as C++.")
    ap.add_argument("--library", default=os.environ.get("PATCHCLASS_LIBRARY"),
                    help="classify.so whose results the network learns to refine "
                         "(default: $PATCHCLASS_LIBRARY)")
    ap.add_argument("--python-dir", default=os.path.join(TREE, "python"),
                    help="folder holding the patchclass package (default: this tree's python/)")
    ap.add_argument("--cache", default="/tmp/patchclass_refiner_set.npz",
                    help="file caching the training and validation set")
    ap.add_argument("--checkpoint", default="/tmp/patchclass_refiner.pt",
                    help="where the trained network is saved")
    ap.add_argument("--weights", default=os.path.join(TREE, "src", "pipeline",
                                                      "refiner_weights.cpp"),
                    help="the C++ file written")
    ap.add_argument("--summary", default="/tmp/patchclass_refiner.json",
                    help="JSON summary of the run")
    ap.add_argument("--export-only", metavar="CHECKPOINT",
                    help="write --weights from a saved checkpoint, without training")
    ap.add_argument("--sigmas", default=",".join(str(s) for s in SIGMAS),
                    help="noise levels trained and validated on (gray levels)")
    ap.add_argument("--draws", type=int, default=2, help="noisy copies per crop and sigma")
    ap.add_argument("--layers", type=int, default=7)
    ap.add_argument("--channels", type=int, default=40)
    ap.add_argument("--steps", type=int, default=5000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--patch", type=int, default=48)
    ap.add_argument("--lr", type=float, default=1e-3, help="peak learning rate")
    ap.add_argument("--pct-start", type=float, default=0.05,
                    help="share of the steps spent raising the learning rate")
    ap.add_argument("--loss-weight", choices=("sigma", "plain"), default="sigma",
                    help="weight the squared errors by (20 / sigma)^2 (sigma) or not (plain)")
    ap.add_argument("--check-every", type=int, default=250,
                    help="steps between validations")
    ap.add_argument("--threads", type=int, default=8, help="torch's thread count")
    ap.add_argument("--seed", type=int, default=0, help="seed of the weights and batches")
    a = ap.parse_args(argv)
    try:
        a.sigma_list = sorted({int(s) for s in a.sigmas.split(",")})
    except ValueError:
        ap.error(f"--sigmas must be whole gray levels separated by commas, not {a.sigmas!r}")
    if not a.sigma_list or a.sigma_list[0] <= 0:
        ap.error("--sigmas must be positive")
    for name in ("draws", "layers", "channels", "steps", "batch", "check_every", "threads"):
        if getattr(a, name) < (2 if name == "layers" else 1):
            ap.error(f"--{name.replace('_', '-')} is too small: {getattr(a, name)}")
    if not 0 < a.pct_start < 1 or a.pct_start * a.steps <= 1:
        ap.error(f"--pct-start must be in (0, 1) and cover more than one of the {a.steps} steps")
    if not 4 <= a.patch <= CROP:
        ap.error(f"--patch must be 4 ... {CROP}, not {a.patch}")
    if not os.path.isdir(os.path.dirname(os.path.abspath(a.weights))):
        ap.error(f"the folder of --weights {a.weights!r} does not exist")
    if not a.export_only:
        if not a.library:
            ap.error("give the library to train for: --library PATH or PATCHCLASS_LIBRARY=PATH")
        if not os.path.isfile(a.library):
            ap.error(f"the library {a.library!r} is not a file")
        if not os.path.isfile(os.path.join(a.python_dir, "patchclass", "__init__.py")):
            ap.error(f"no patchclass package in {a.python_dir!r} (--python-dir)")
    return a


def command_line(a):
    """The command that ran, with the library spelled out (for the file's header)."""
    script = os.path.relpath(os.path.abspath(sys.argv[0]))
    if script.startswith(".."):
        script = os.path.abspath(sys.argv[0])
    parts = ["/usr/bin/python3", script]
    parts += sys.argv[1:]
    if not a.export_only and "--library" not in sys.argv[1:]:
        parts = [f"PATCHCLASS_LIBRARY={a.library}"] + parts
    return shlex.join(parts)


def import_patchclass(python_dir, library):
    """patchclass from python_dir loading library, and the evaluation helpers."""
    library = os.path.abspath(library)
    os.environ["PATCHCLASS_LIBRARY"] = library
    sys.path.insert(0, os.path.abspath(python_dir))
    import patchclass
    loaded = os.path.abspath(patchclass._capi.library_path())
    if loaded != library:
        sys.exit(f"train_refiner.py: patchclass loads {loaded}, not {library}")
    # eval_denoise puts this tree's python/ on the path too; patchclass is
    # already imported by then, so the package above is the one used.
    sys.path.insert(1, os.path.join(TREE, "bench"))
    from eval_pictures import gray255, noisy
    from eval_denoise import centre_crop
    return patchclass, gray255, noisy, centre_crop


def training_pictures(gray255):
    """The nine pictures of the built-in tables, gray 0..255 (float64)."""
    from skimage import data
    names = ("astronaut", "brick", "chelsea", "coffee", "coins", "grass", "gravel", "moon")
    pictures = {name: gray255(getattr(data, name)()) for name in names}
    pictures["motorcycle_left"] = gray255(data.stereo_motorcycle()[0])
    return pictures


def crops(img, size=CROP):
    """size x size crops at ceil(H / size) x ceil(W / size) positions spread
    evenly from edge to edge."""
    h, w = img.shape
    rows = np.linspace(0, h - size, math.ceil(h / size)).round().astype(int)
    cols = np.linspace(0, w - size, math.ceil(w / size)).round().astype(int)
    return [img[r:r + size, c:c + size] for r in rows for c in cols]


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def library_result(patchclass, y, sigma):
    """The library's denoised y without the refiner (float64)."""
    try:
        return patchclass.denoise(y.astype(np.uint8), sigma=sigma, refine=False)
    except TypeError as e:  # a binding from before the refiner
        sys.exit(f"train_refiner.py: this patchclass.denoise takes no refine= ({e}); "
                 "use the binding of the tree being trained for (--python-dir)")


def build_set(a):
    """The training and validation triplets (clean, noisy, library's result),
    read from a.cache when it was made by the same library and settings,
    else made and cached."""
    import skimage
    key = dict(version=SET_VERSION, library_sha256=file_sha256(a.library),
               sigmas=a.sigma_list, draws=a.draws, crop=CROP, seed_base=SEED_BASE,
               skimage=skimage.__version__, numpy=np.__version__)
    if os.path.isfile(a.cache):
        try:
            with np.load(a.cache) as d:
                if json.loads(str(d["key"])) == key:
                    print(f"set: read {a.cache}", flush=True)
                    out = {name: d[name] for name in d.files if name != "key"}
                    out["cached"] = True
                    return out
            print(f"set: {a.cache} was made by another library or settings; rebuilding",
                  flush=True)
        except Exception as e:  # truncated or not a cache of this trainer
            print(f"set: cannot read {a.cache} ({e}); rebuilding", flush=True)

    patchclass, gray255, noisy, centre_crop = import_patchclass(a.python_dir, a.library)
    t0 = time.time()
    clean, y_all, r_all, crop_of, sigma_of = [], [], [], [], []
    for name, img in training_pictures(gray255).items():
        for c in crops(img):
            ci = len(clean)
            clean.append(c)
            for s in a.sigma_list:
                for k in range(a.draws):
                    y = noisy(c, s, SEED_BASE + 1000 * ci + 10 * s + k)
                    r = library_result(patchclass, y, s)
                    y_all.append(y)
                    r_all.append(r)
                    crop_of.append(ci)
                    sigma_of.append(s)
        print(f"set: {name} done, {len(clean)} crops, {time.time() - t0:.1f} s", flush=True)
    from skimage import data
    ihc = centre_crop(gray255(data.immunohistochemistry()))
    val_y = [noisy(ihc, s, 1000 + s) for s in a.sigma_list]
    val_r = [library_result(patchclass, y, s) for y, s in zip(val_y, a.sigma_list)]
    d = dict(clean=np.array(clean, np.float32), y=np.array(y_all, np.uint8),
             r=np.array(r_all, np.float32), crop=np.array(crop_of, np.int32),
             sigma=np.array(sigma_of, np.int32), val_clean=ihc.astype(np.float64),
             val_y=np.array(val_y, np.float64), val_r=np.array(val_r, np.float64),
             val_sigma=np.array(a.sigma_list, np.int32),
             seconds=np.float64(time.time() - t0))
    os.makedirs(os.path.dirname(os.path.abspath(a.cache)), exist_ok=True)
    tmp = a.cache + ".tmp"
    try:
        with open(tmp, "wb") as f:  # a file object, so that savez adds no suffix
            np.savez(f, key=json.dumps(key), **d)
        os.replace(tmp, a.cache)
    except OSError as e:
        if os.path.exists(tmp):
            os.remove(tmp)
        sys.exit(f"train_refiner.py: cannot write the cache {a.cache}: {e}")
    print(f"set: {len(y_all)} triplets in {d['seconds']:.1f} s, cached in {a.cache}", flush=True)
    d["cached"] = False
    return d


def make_net(torch, layers, channels):
    nn = torch.nn
    mods, nin = [], PLANES
    for _ in range(layers - 1):
        mods += [nn.Conv2d(nin, channels, 3, padding=1, padding_mode="reflect"), nn.ReLU()]
        nin = channels
    last = nn.Conv2d(nin, 1, 3, padding=1, padding_mode="reflect")
    nn.init.zeros_(last.weight)
    nn.init.zeros_(last.bias)
    return nn.Sequential(*mods, last)


def net_inputs(torch, y, r, sigma):
    """[N, 4, H, W] float32 from noisy y and estimate r ([N, H, W], 0..255)
    and sigma ([N]): y - r, r's steps along rows and down columns (to the
    mirrored pixel past the last ones), all / 255, and sigma / 50."""
    y = np.asarray(y, np.float64)
    r = np.asarray(r, np.float64)
    along = np.concatenate([r[:, :, 1:], r[:, :, -2:-1]], 2) - r
    down = np.concatenate([r[:, 1:, :], r[:, -2:-1, :]], 1) - r
    plane = np.broadcast_to((np.asarray(sigma, np.float64) / SIGMA_SCALE)[:, None, None],
                            y.shape)
    x = np.stack([(y - r) / VALUE_SCALE, along / VALUE_SCALE, down / VALUE_SCALE, plane], 1)
    return torch.from_numpy(np.ascontiguousarray(x, np.float32))


def correction(torch, net, x, sigma):
    """f - f0: the network on the planes x less its output on a flat picture
    (the difference planes zero) at the same sigma, [N, 1, H, W]."""
    flat = np.zeros((len(sigma), PLANES, 2, 2), np.float32)
    flat[:, PLANES - 1] = (np.asarray(sigma, np.float32) / SIGMA_SCALE)[:, None, None]
    return net(x) - net(torch.from_numpy(flat))[:, :, :1, :1]


def psnr(clean, out):
    return float(10 * np.log10(255.0 ** 2 / np.mean((clean - out) ** 2)))


def refined(torch, net, y, r, s):
    """r + 255 * (f - f0) for one picture (float64)."""
    with torch.no_grad():
        corr = correction(torch, net, net_inputs(torch, y[None], r[None], [s]), [s]).numpy()[0, 0]
    return r + VALUE_SCALE * corr.astype(np.float64)


def validate(torch, net, d):
    """PSNR per validation sigma of the refined result."""
    net.eval()
    out = [psnr(d["val_clean"], refined(torch, net, y, r, s))
           for y, r, s in zip(d["val_y"], d["val_r"], d["val_sigma"])]
    net.train()
    return out


def sample_batch(rng, d, batch, patch):
    """batch random patches (crop, noisy copy, estimate), each turned by a
    random multiple of 90 degrees and mirrored half of the time."""
    idx = rng.integers(0, len(d["y"]), batch)
    r0 = rng.integers(0, CROP - patch + 1, batch)
    c0 = rng.integers(0, CROP - patch + 1, batch)
    cb, yb, rb = [], [], []
    for j in range(batch):
        rows, cols = slice(r0[j], r0[j] + patch), slice(c0[j], c0[j] + patch)
        tri = [d["clean"][d["crop"][idx[j]], rows, cols],
               d["y"][idx[j], rows, cols].astype(np.float32), d["r"][idx[j], rows, cols]]
        k, flip = rng.integers(4), rng.integers(2)
        tri = [np.rot90(t, k) for t in tri]
        if flip:
            tri = [t[:, ::-1] for t in tri]
        cb.append(tri[0])
        yb.append(tri[1])
        rb.append(tri[2])
    return np.array(cb), np.array(yb), np.array(rb), d["sigma"][idx]


def save_checkpoint(torch, path, state):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    torch.save(state, tmp)
    os.replace(tmp, path)


def train(torch, a, d, command):
    """Trains the network; returns the checkpoint of its last step (also
    saved to a.checkpoint) and the validation history."""
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    try:
        torch.use_deterministic_algorithms(True)
        deterministic = True
    except Exception as e:  # older or unusual builds
        print(f"train: deterministic algorithms not available ({e})", flush=True)
        deterministic = False
    rng = np.random.default_rng(a.seed)
    net = make_net(torch, a.layers, a.channels)
    opt = torch.optim.Adam(net.parameters(), lr=a.lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=a.lr, total_steps=a.steps,
                                                pct_start=a.pct_start)
    weights = sum(p.numel() for p in net.parameters())
    print(f"train: {len(d['y'])} triplets, {weights} weights, {a.steps} steps, "
          f"batch {a.batch} of {a.patch} x {a.patch}, {a.threads} threads", flush=True)
    history, t0 = [], time.time()
    for step in range(1, a.steps + 1):
        cb, yb, rb, sb = sample_batch(rng, d, a.batch, a.patch)
        target = torch.from_numpy(((cb - rb) / VALUE_SCALE)[:, None].astype(np.float32))
        err = correction(torch, net, net_inputs(torch, yb, rb, sb), sb) - target
        if a.loss_weight == "sigma":
            err = err * torch.from_numpy((LOSS_SIGMA / sb.astype(np.float32))[:, None, None, None])
        loss = (err ** 2).mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % a.check_every == 0 or step == a.steps:
            val = validate(torch, net, d)
            mean = float(np.mean(val))
            history.append(dict(step=step, loss=loss.item() * VALUE_SCALE ** 2, val_mean=mean))
            print(f"train: step {step} loss {loss.item() * VALUE_SCALE ** 2:.2f} "
                  f"val {' '.join(f'{v:.3f}' for v in val)} mean {mean:.3f} "
                  f"{time.time() - t0:.0f} s", flush=True)
    kept = dict(state_dict=copy.deepcopy(net.state_dict()), step=a.steps, val_mean=mean,
                val_psnr=val, sigmas=a.sigma_list, layers=a.layers, channels=a.channels,
                command=command, torch=torch.__version__)
    save_checkpoint(torch, a.checkpoint, kept)
    return kept, history, deterministic, time.time() - t0


def write_atomic(path, text):
    """Writes text to path through path.tmp, renamed when complete; on an
    error the old file stays and the temporary one is removed."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    except OSError as e:
        if os.path.exists(tmp):
            os.remove(tmp)
        sys.exit(f"train_refiner.py: cannot write {path}: {e}")


def c_float(v):
    """A C++ float literal that reads back to the float32 v."""
    v = np.float32(v)
    if not np.isfinite(v):
        raise ValueError(f"non-finite weight {v}")
    text = "%.9g" % float(v)
    if "." not in text and "e" not in text:  # "0f" or "1f" would not be floats
        text += ".0"
    if np.float32(float(text)) != v:  # %.9g always round-trips a float32
        raise AssertionError(f"{text} does not read back to {v!r}")
    return text + "f"


def c_double(v):
    """A C++ double literal that reads back to v."""
    v = float(v)
    if not np.isfinite(v):
        raise ValueError(f"non-finite value {v}")
    text = repr(v)
    return text if ("." in text or "e" in text) else text + ".0"


def c_array(name, values, width=99, kind="float"):
    """static const float (or double) name[] = {...}; wrapped to lines of at most width."""
    literal = c_float if kind == "float" else c_double
    lines, line = [f"static const {kind} {name}[{len(values)}] = {{"], "   "
    for v in values:
        item = " " + literal(v) + ","
        if len(line) + len(item) > width:
            lines.append(line)
            line = "   "
        line += item
    lines.append(line)
    lines.append("};")
    return lines


def wrap_comment(text, width=99):
    """A command as // lines of at most width, broken between its words and
    keeping each option beside its value."""
    words = []
    for word in shlex.split(text):
        word = shlex.quote(word)
        if words and words[-1].startswith("--") and not word.startswith("-") \
                and " " not in words[-1]:
            words[-1] += " " + word
        else:
            words.append(word)
    out, line = [], "//  "
    for word in words:
        if len(line) + 1 + len(word) > width and line != "//  ":
            out.append(line)
            line = "//    "
        line += " " + word
    out.append(line)
    return out


CHECK_HEIGHT, CHECK_WIDTH, CHECK_SIGMA = 9, 11, 20.0


def check_case(torch, state, layers, channels):
    """A small picture and estimate, and this trainer's refined result for
    them (refined(), in float32 like the library): the library's test
    compares its own inference with it."""
    net = make_net(torch, layers, channels)
    net.load_state_dict(state)
    net.eval()
    rows, cols = np.mgrid[0:CHECK_HEIGHT, 0:CHECK_WIDTH]
    x = 128.0 + 70.0 * np.sin(0.7 * rows + 0.3 * cols) + 20.0 * (cols > 5)
    noise = np.random.default_rng(5).normal(0.0, CHECK_SIGMA, x.shape)
    y = np.round(x + noise)
    return y, x, refined(torch, net, y, x, CHECK_SIGMA)


def export_weights(torch, ckpt, path, export_command=None):
    """Writes the checkpoint's network as C++ source to path (via a temporary file)."""
    state = ckpt["state_dict"]
    names = sorted({k.rsplit(".", 1)[0] for k in state}, key=lambda k: int(k))
    lines = ["// refiner_weights.cpp: the weights of the refiner network (refiner.h), generated",
             "// by tools/train_refiner.py. Do not edit: rerun the trainer (see",
             "// docs/refiner-training.md). Made by (one command):"]
    lines += wrap_comment(ckpt["command"])
    if export_command is not None:
        lines.append("// and written from the checkpoint by (one command):")
        lines += wrap_comment(export_command)
    sig = ckpt["sigmas"]
    about = (f"The network at step {ckpt['step']}: mean validation PSNR "
             f"{ckpt['val_mean']:.3f} dB over sigma {', '.join(str(s) for s in sig)}; "
             f"torch {ckpt['torch']}.")
    lines += ["// " + line for line in textwrap.wrap(about, 96)]
    lines += ["", '#include "pipeline/refiner.h"', "", "namespace patchclass {", ""]
    layers = []
    for i, name in enumerate(names):
        w = state[name + ".weight"].detach().cpu().numpy().astype(np.float32)
        b = state[name + ".bias"].detach().cpu().numpy().astype(np.float32)
        if w.ndim != 4 or w.shape[2:] != (3, 3) or b.shape != (w.shape[0],):
            raise ValueError(f"layer {name}: weight {w.shape}, bias {b.shape}: not a 3 x 3 conv")
        if layers and w.shape[1] != layers[-1][1]:
            raise ValueError(f"layer {name} takes {w.shape[1]} channels, not {layers[-1][1]}")
        lines += c_array(f"w{i}", w.ravel()) + c_array(f"b{i}", b) + [""]
        layers.append((w.shape[1], w.shape[0]))
    if layers[0][0] != PLANES or layers[-1][1] != 1:
        raise ValueError(f"the network maps {layers[0][0]} planes to {layers[-1][1]}, "
                         f"not {PLANES} to 1")
    y, x, want = check_case(torch, state, ckpt["layers"], ckpt["channels"])
    lines += ["// The trainer's own result on a small case (refiner.h, RefinerCheck)."]
    lines += c_array("check_noisy", y.ravel(), kind="double")
    lines += c_array("check_estimate", x.ravel(), kind="double")
    lines += c_array("check_refined", want.ravel(), kind="double") + [""]
    entries = [f"{{{nin}, {nout}, w{i}, b{i}}}" for i, (nin, nout) in enumerate(layers)]
    lines += ["const RefinerNet &builtin_refiner() {",
              "  static const RefinerNet net = [] {",
              "    RefinerNet n;",
              "    n.layers = {"]
    lines += [f"        {e}," for e in entries]
    lines += ["    };",
              f"    n.value_scale = {VALUE_SCALE!r};",
              f"    n.sigma_scale = {SIGMA_SCALE!r};",
              f"    n.sigma_low = {float(min(sig))!r};",
              f"    n.sigma_high = {float(max(sig))!r};",
              "    return n;",
              "  }();",
              "  return net;",
              "}",
              "",
              "const RefinerCheck &builtin_refiner_check() {",
              f"  static const RefinerCheck check{{{CHECK_HEIGHT}, {CHECK_WIDTH}, "
              f"{c_double(CHECK_SIGMA)}, check_noisy, check_estimate,",
              "                                  check_refined};",
              "  return check;",
              "}",
              "",
              "}  // namespace patchclass"]
    assert all(len(line) < 100 for line in lines), "a generated line is 100 characters or more"
    write_atomic(path, "\n".join(lines) + "\n")
    print(f"export: {len(layers)} layers written to {path}", flush=True)


def report(torch, a, d, kept, history, deterministic, seconds, started):
    """Prints the validation table and writes the JSON summary."""
    net = make_net(torch, a.layers, a.channels)
    net.load_state_dict(kept["state_dict"])
    ref = validate(torch, net, d)
    lib = [psnr(d["val_clean"], r) for r in d["val_r"]]
    rows = [dict(sigma=int(s), library=l, refined=f, gain=f - l)
            for s, l, f in zip(d["val_sigma"], lib, ref)]
    print(f"validation (immunohistochemistry centre crop, step {kept['step']}):")
    print("| sigma | library | refined | gain |")
    print("|---|---|---|---|")
    for row in rows:
        print(f"| {row['sigma']} | {row['library']:.3f} | {row['refined']:.3f} | "
              f"{row['gain']:+.3f} |")
    lib_mean, ref_mean = float(np.mean(lib)), float(np.mean(ref))
    print(f"| mean | {lib_mean:.3f} | {ref_mean:.3f} | {ref_mean - lib_mean:+.3f} |")
    if ref_mean <= lib_mean:
        print("warning: the refined result is not better than the library's on validation")
    settings = {k: v for k, v in vars(a).items() if k not in ("export_only", "sigma_list")}
    settings["sigmas"] = a.sigma_list
    summary = dict(command=kept["command"], settings=settings, torch=torch.__version__,
                   numpy=np.__version__, deterministic_algorithms=deterministic,
                   library_sha256=file_sha256(a.library), triplets=int(len(d["y"])),
                   set_seconds=float(d["seconds"]), set_from_cache=bool(d["cached"]),
                   train_seconds=seconds, total_seconds=time.time() - started,
                   step=kept["step"], validation=rows,
                   mean=dict(library=lib_mean, refined=ref_mean),
                   history=history)
    os.makedirs(os.path.dirname(os.path.abspath(a.summary)), exist_ok=True)
    write_atomic(a.summary, json.dumps(summary, indent=1) + "\n")
    print(f"summary: {a.summary}")


def main(argv=None):
    a = parse_args(sys.argv[1:] if argv is None else argv)
    torch = import_torch()
    if a.export_only:
        try:
            ckpt = torch.load(a.export_only, map_location="cpu")
        except Exception as e:  # missing file, not a torch file, ...
            sys.exit(f"train_refiner.py: cannot read the checkpoint {a.export_only!r}: {e}")
        if not isinstance(ckpt, dict) or not CHECKPOINT_KEYS <= ckpt.keys():
            sys.exit(f"train_refiner.py: {a.export_only!r} is not a checkpoint of this trainer "
                     f"(it needs {', '.join(sorted(CHECKPOINT_KEYS))})")
        try:
            export_weights(torch, ckpt, a.weights, export_command=command_line(a))
        except ValueError as e:  # a network refiner.h cannot hold
            sys.exit(f"train_refiner.py: {a.export_only}: {e}")
        return 0
    t0 = time.time()
    command = command_line(a)
    d = build_set(a)
    kept, history, deterministic, seconds = train(torch, a, d, command)
    report(torch, a, d, kept, history, deterministic, seconds, t0)
    export_weights(torch, kept, a.weights)
    made = "read from the cache, made" if d["cached"] else "made"
    print(f"done in {time.time() - t0:.0f} s (set {made} in {float(d['seconds']):.0f} s, "
          f"training {seconds:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
