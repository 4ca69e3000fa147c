// denoise_command.h: `patchclass denoise IN [--sigma S] -o OUT.png`.
#pragma once

namespace patchcli {

// Runs the subcommand; argv[0] is "denoise". Returns the exit status (0 done,
// 2 usage error, 1 other failure: printed by main through the exceptions of
// options.h and input_image.h).
int run_denoise(int argc, char **argv);

}  // namespace patchcli
