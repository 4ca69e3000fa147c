// bench_main.cpp: entry point of patchclass_bench. The library prints INFO
// lines on standard output during every step; they would drown the table, so
// fd 1 is pointed at /dev/null for the whole run while Google Benchmark's
// console table goes to the original standard output through a duplicate of
// it. --benchmark_out=FILE (JSON) works as usual; scripts/bench.sh uses it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <Eigen/Core>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "blas_yardstick.h"
#include "fixtures.h"

namespace {

// Unbuffered output stream buffer over a raw file descriptor.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return write_all(&c, 1) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    return write_all(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  bool write_all(const char *s, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, s, n);
      if (w <= 0) return false;
      s += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int fd_;
};

}  // namespace

int main(int argc, char **argv) {
  // The "all threads" count must be read before any benchmark changes the
  // OpenMP team size.
  const int all = benchfix::all_threads();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::cout.flush();
  std::fflush(stdout);
  const int table_fd = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  if (table_fd < 0 || devnull < 0) {
    std::perror("patchclass_bench: redirecting stdout");
    return 1;
  }
  dup2(devnull, 1);
  close(devnull);
  FdBuf table_buf(table_fd);
  std::ostream table(&table_buf);

  // The vector instructions Eigen was compiled for (the PATCHCLASS_NATIVE
  // build differs here).
  benchmark::AddCustomContext("eigen_simd", Eigen::SimdInstructionSetsInUse());
  benchmark::AddCustomContext("threads_all", std::to_string(all));
  // The yardstick's build and kernel, so a one-thread or generic-kernel
  // reference cannot pass for the machine's rate.
  const benchfix::BlasInfo blas = benchfix::blas_info();
  benchmark::AddCustomContext("openblas_config", blas.config);
  benchmark::AddCustomContext("openblas_corename", blas.corename);
  benchmark::AddCustomContext("openblas_parallel", blas.parallel);
  benchmark::AddCustomContext("openblas_max_threads", std::to_string(blas.max_threads));
  benchmark::AddCustomContext("openblas_procs", std::to_string(blas.procs));
  benchmark::AddCustomContext("openblas_env", blas.env);

  benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
  console.SetOutputStream(&table);
  console.SetErrorStream(&table);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  table.flush();
  close(table_fd);
  return 0;
}
