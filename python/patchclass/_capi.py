"""_capi: loading classify.so and the ctypes view of its C interfaces.

The structures mirror include/patchclass.h field by field; the model's shape
constants are read from the library (patchclass_factor_count/offset) where
they can be, and written here once for the array sizes ctypes needs.

The library is looked up, in this order, at $PATCHCLASS_LIBRARY, next to this
package (patchclass/classify.so) and in the repository's build folder
(build/classify.so).
"""

import contextlib
import ctypes
import math
import os
import pathlib
import signal
import threading

PATCH_SIDE = 7
DIM = PATCH_SIDE * PATCH_SIDE
COMPONENTS = 20
FACTORS_ORDINARY = DIM // 2
FACTORS_TOTAL = (COMPONENTS - 2) * FACTORS_ORDINARY + (DIM - 1) + 1
SIGMA_AUTO = -1.0
# The least sigma patchclass_fit uses when it estimates the noise level itself:
# sqrt(1/12), the rounding noise of whole gray levels (kAutoSigmaFloor in
# src/pipeline/sigma_auto.cpp). classify.so exports neither the value nor a
# function applying it, so it is written here once for the binding's own
# estimates (the tiled fit's median of tile estimates).
SIGMA_AUTO_FLOOR = math.sqrt(1.0 / 12.0)

c_double_p = ctypes.POINTER(ctypes.c_double)
c_int_p = ctypes.POINTER(ctypes.c_int)

PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int)
MESSAGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
CANCEL_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class Mixture(ctypes.Structure):
    _fields_ = [("priors", ctypes.c_double * COMPONENTS),
                ("means", ctypes.c_double * (COMPONENTS * DIM)),
                ("loadings", ctypes.c_double * (FACTORS_TOTAL * DIM))]


class Options(ctypes.Structure):
    _fields_ = [("iterations", ctypes.c_int),
                ("sigma", ctypes.c_double),
                ("want_responsibilities", ctypes.c_int),
                ("output_dir", ctypes.c_char_p),
                ("print_info", ctypes.c_int),
                ("progress", PROGRESS_FN),
                ("progress_user", ctypes.c_void_p),
                ("message", MESSAGE_FN),
                ("message_user", ctypes.c_void_p),
                ("cancel", CANCEL_FN),
                ("cancel_user", ctypes.c_void_p),
                ("refine", ctypes.c_int)]


class Result(ctypes.Structure):
    _fields_ = [("height", ctypes.c_int), ("width", ctypes.c_int),
                ("rows", ctypes.c_int), ("cols", ctypes.c_int),
                ("iterations", ctypes.c_int),
                ("sigma", ctypes.c_double),
                ("sigma_estimated", ctypes.c_int),
                ("labels", c_int_p),
                ("responsibilities", c_double_p),
                ("mixture", Mixture),
                ("component_counts", ctypes.c_longlong * COMPONENTS),
                ("fallback_count", ctypes.c_longlong),
                ("density_messages", ctypes.c_longlong),
                ("sum_messages", ctypes.c_longlong)]


# The counters of a pass, patchclass_trouble_counts and the end of patchclass_statistics.
_TROUBLE_FIELDS = [("fallback_count", ctypes.c_longlong),
                   ("density_messages", ctypes.c_longlong),
                   ("sum_messages", ctypes.c_longlong),
                   ("rejected", ctypes.c_longlong)]


class Statistics(ctypes.Structure):
    _fields_ = [("patches", ctypes.c_double),
                ("N", ctypes.c_double * COMPONENTS),
                ("s", ctypes.c_double * (COMPONENTS * DIM)),
                ("G", ctypes.c_double * (FACTORS_TOTAL * DIM)),
                ("h", ctypes.c_double * FACTORS_TOTAL)] + _TROUBLE_FIELDS


class TroubleCounts(ctypes.Structure):
    _fields_ = _TROUBLE_FIELDS


# name: (restype, argtypes). Functions the loaded library lacks are skipped,
# so calling one raises AttributeError naming it.
_PROTOTYPES = {
    "classify": (c_int_p, [c_double_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                           ctypes.c_double]),
    "classify_free": (None, [c_int_p]),
    "classify_last_error": (ctypes.c_char_p, []),
    "write_png_u8": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t,
                                    ctypes.c_size_t, ctypes.c_ubyte]),
    "write_png_f32": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.c_size_t, ctypes.c_ubyte]),
    "patchclass_version": (ctypes.c_char_p, []),
    "patchclass_last_error": (ctypes.c_char_p, []),
    "patchclass_factor_count": (ctypes.c_int, [ctypes.c_int]),
    "patchclass_factor_offset": (ctypes.c_int, [ctypes.c_int]),
    "patchclass_mixture_builtin": (ctypes.c_int, [ctypes.POINTER(Mixture)]),
    "patchclass_options_init": (None, [ctypes.POINTER(Options)]),
    "patchclass_fit": (ctypes.POINTER(Result), [c_double_p, ctypes.c_int, ctypes.c_int,
                                                ctypes.POINTER(Options)]),
    "patchclass_result_free": (None, [ctypes.POINTER(Result)]),
    "patchclass_estimate_sigma": (ctypes.c_int, [c_double_p, ctypes.c_int, ctypes.c_int,
                                                 c_double_p]),
    "patchclass_denoise": (c_double_p, [c_double_p, ctypes.c_int, ctypes.c_int,
                                        ctypes.POINTER(Options)]),
    "patchclass_denoise_samples": (c_double_p, [c_double_p, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_int, ctypes.POINTER(Options)]),
    "patchclass_estimate_sigma_samples": (ctypes.c_int, [c_double_p, ctypes.c_int,
                                                         ctypes.c_int, ctypes.c_int,
                                                         c_double_p]),
    "patchclass_image_free": (None, [c_double_p]),
    "patchclass_statistics_clear": (None, [ctypes.POINTER(Statistics)]),
    "patchclass_statistics_add": (None, [ctypes.POINTER(Statistics),
                                         ctypes.POINTER(Statistics)]),
    "patchclass_tile_statistics": (ctypes.c_int, [ctypes.POINTER(Mixture), c_double_p,
                                                  ctypes.c_int, ctypes.c_int, ctypes.c_double,
                                                  ctypes.POINTER(Statistics), c_int_p]),
    "patchclass_tile_labels": (ctypes.c_int, [ctypes.POINTER(Mixture), c_double_p,
                                              ctypes.c_int, ctypes.c_int, ctypes.c_double,
                                              c_int_p, ctypes.POINTER(TroubleCounts)]),
    "patchclass_maximise": (ctypes.c_int, [ctypes.POINTER(Mixture),
                                           ctypes.POINTER(Statistics), ctypes.c_double]),
    "patchclass_read_gray": (c_double_p, [ctypes.c_char_p, ctypes.c_void_p]),
    "patchclass_read_samples": (c_double_p, [ctypes.c_char_p, ctypes.c_void_p]),
}

# The entry points that return memory the caller releases, with the function
# that releases it. owned() gives second function objects for them whose
# results release that memory themselves (see _owning_pointer).
_OWNED_RESULTS = {
    "patchclass_fit": "patchclass_result_free",
    "patchclass_denoise": "patchclass_image_free",
    "patchclass_denoise_samples": "patchclass_image_free",
    "patchclass_read_gray": "patchclass_image_free",
    "patchclass_read_samples": "patchclass_image_free",
}

_lock = threading.Lock()
_lib = None
_owned = {}


def _candidates():
    here = pathlib.Path(__file__).resolve().parent
    return [here / "classify.so", here.parent.parent / "build" / "classify.so"]


def library_path():
    """The path of the classify.so that the binding loads (or would load)."""
    env = os.environ.get("PATCHCLASS_LIBRARY")
    if env:
        if not os.path.isfile(env):
            raise OSError(f"PATCHCLASS_LIBRARY is set to {env!r}, which is not a file; "
                          "point it at classify.so or unset it")
        return env
    for path in _candidates():
        if path.is_file():
            return str(path)
    looked = ", ".join(str(p) for p in _candidates())
    raise OSError("cannot find classify.so: set PATCHCLASS_LIBRARY to its path, or build it "
                  f"with 'make build' (looked in {looked})")


def library():
    """classify.so, loaded once, with the prototypes above declared."""
    global _lib
    with _lock:
        if _lib is None:
            lib = ctypes.CDLL(library_path(), use_errno=True)  # errno of the PNG writers
            for name, (restype, argtypes) in _PROTOTYPES.items():
                fn = getattr(lib, name, None)
                if fn is None:
                    continue
                fn.restype = restype
                fn.argtypes = argtypes
            for name, free_name in _OWNED_RESULTS.items():
                restype, argtypes = _PROTOTYPES[name]
                if getattr(lib, name, None) is None or getattr(lib, free_name, None) is None:
                    continue
                # lib[name] is a function object of its own: lib.<name> keeps
                # returning plain pointers for code that releases them itself.
                fn = lib[name]
                fn.restype = _owning_pointer(restype, free_name)
                fn.argtypes = argtypes
                _owned[name] = fn
            _lib = lib
        return _lib


def _owning_pointer(pointer_type, free_name):
    """A subclass of the ctypes pointer type whose instances own what they
    point to: release() frees it once with the library's free_name (NULL is
    left alone), and so does dropping the last reference to one that was not
    released.

    A KeyboardInterrupt from a Ctrl-C that comes after the library's last
    question whether to stop (interruptible, below), or during a call made
    off the main thread, is raised the moment the call returns, before its
    result can be stored anywhere; a
    plain pointer was then dropped and the result (a whole image, or a
    FitResult's labels and responsibilities) leaked on every interrupted
    call. This pointer is freed when the interrupt drops it."""

    class Owned(pointer_type):
        _type_ = pointer_type._type_
        _released = False

        def release(self):
            if not self._released:
                self._released = True
                # _lib is None only while the interpreter shuts down, when
                # the process's memory goes anyway.
                if self and _lib is not None:
                    getattr(_lib, free_name)(self)

        def __del__(self):
            self.release()

    Owned.__name__ = Owned.__qualname__ = f"Owned{pointer_type.__name__}"
    return Owned


def owned(name):
    """The library function `name` (one of _OWNED_RESULTS) returning a pointer
    with release(); call release() when done with what it points to."""
    library()
    try:
        return _owned[name]
    except KeyError:
        raise AttributeError(f"{library_path()}: undefined symbol: {name}") from None


def make_options(iterations, sigma):
    """patchclass_options with the library's defaults, the given iterations
    and sigma on the 0 ... 255 scale (None: estimated by the library)."""
    options = Options()
    library().patchclass_options_init(ctypes.byref(options))
    options.iterations = iterations
    options.sigma = SIGMA_AUTO if sigma is None else sigma
    return options


@contextlib.contextmanager
def interruptible(options):
    """Lets a Ctrl-C stop the library call made inside the block with these
    options, instead of taking effect only when the call returns.

    Python runs its signal handlers only while it runs Python code, and during
    a library call the main thread runs none. On the main thread, while SIGINT
    has Python's default handler, the block runs with a handler that only notes
    the signal, and options.cancel answers the library's question (asked on the
    calling thread about every 10 ms, which is Python code and so lets the
    handler run) with whether it came. The call then stops within moments and
    KeyboardInterrupt is raised as the block ends, as before, only sooner.
    Elsewhere (other threads, a host with its own handler) nothing changes."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return
    hit = []

    def note(signum, frame):
        hit.append(signum)

    options.cancel = CANCEL_FN(lambda user: 1 if hit else 0)
    previous = signal.signal(signal.SIGINT, note)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if hit:
        raise KeyboardInterrupt


def last_error():
    """The library's message for the last refused patchclass_* call on this thread."""
    message = library().patchclass_last_error()
    return message.decode("utf-8", "replace") if message else ""
