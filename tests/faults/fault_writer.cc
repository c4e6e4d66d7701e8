// A writer process for the crash and power-loss tests: runs the operations
// of a file through the C API and acknowledges each one that succeeded by
// writing its number and a newline on standard output, at once.
//
//   fault_writer REOPEN [LOSS_AT drop|tear SEED] OPS START
//
// OPS holds one operation a line (workload.h), numbered from START. Every
// REOPEN operations (0: never) the writer ends its context and opens a new
// one. With LOSS_AT the fault VFS loses power at that sync and the process
// ends with status 77. Exit 0: all done; 2: bad arguments; 3: an operation
// failed (its text on standard error).
//
//   fault_writer threads N [COUNT LOSS_AT drop|tear SEED]
//
// N threads of one context (their writes grouped into shared commits) each
// set SYSTEM.g<T> to 1, 2, 3, ... and acknowledge each value "T VALUE" once
// its call returned, until killed; with COUNT, up to COUNT (exit 0), the
// power lost at sync LOSS_AT as above.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_vfs.h"
#include "faults/workload.h"
#include "support/temp_store.h"

namespace {

constexpr int kPowerLost = 77;

bool open_store(prkvt_ctx *ctx, prkvt_key *root) {
  char text[PRKVT_ERROR_TEXT] = {};
  uint64_t len = sizeof text;
  if (prkvt_init_ext(ctx, 0, text, &len, 0) != 0) {
    std::fprintf(stderr, "init: %s\n", text);
    return false;
  }
  if (prkvt_open_key(*ctx, root, "SYSTEM") != 0) {
    std::fprintf(stderr, "open SYSTEM: %s\n", kvt::testing::last_error(*ctx).c_str());
    return false;
  }
  return true;
}

}  // namespace

int grouped_writers(int threads, uint64_t count) {
  prkvt_ctx ctx;
  prkvt_key root;
  if (!open_store(&ctx, &root)) return 3;
  sec_attr own{};
  if (prkvt_get_key_security(ctx, root, &own) != 0) return 3;
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&, t] {
      std::string name = "SYSTEM.g" + std::to_string(t);
      prkvt_key k;
      if (prkvt_open_key(ctx, &k, name.c_str()) != 0 &&
          prkvt_create_key(ctx, root, name.c_str(), own, &k, nullptr) != 0)
        _exit(3);
      for (uint64_t v = 1; count == 0 || v <= count; ++v) {
        std::string value = std::to_string(v);
        if (prkvt_set_value(ctx, k, 3, value.c_str(), static_cast<int32_t>(value.size() + 1)) !=
            0) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), kvt::testing::last_error(ctx).c_str());
          _exit(3);
        }
        std::string ack = std::to_string(t) + " " + value + "\n";
        if (write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) _exit(3);
      }
    });
  }
  for (auto &t : all) t.join();
  prkvt_close_key(ctx, root);
  prkvt_terminate(ctx);
  return 0;
}

int main(int argc, char **argv) {
  if ((argc == 3 || argc == 7) && std::strcmp(argv[1], "threads") == 0) {
    uint64_t count = 0;
    if (argc == 7) {
      count = std::strtoull(argv[3], nullptr, 10);
      kvt::faults::install();
      auto how =
          std::strcmp(argv[5], "tear") == 0 ? kvt::faults::loss::tear : kvt::faults::loss::drop;
      kvt::faults::lose_power_at(std::strtoull(argv[4], nullptr, 10), how,
                                 static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)),
                                 [] { _exit(kPowerLost); });
    }
    return grouped_writers(std::atoi(argv[2]), count);
  }
  if (argc != 4 && argc != 7) return 2;
  std::ifstream ops(argv[argc - 2]);
  uint64_t index = std::strtoull(argv[argc - 1], nullptr, 10);
  uint64_t reopen = std::strtoull(argv[1], nullptr, 10);
  if (argc == 7) {
    kvt::faults::install();
    auto how =
        std::strcmp(argv[3], "tear") == 0 ? kvt::faults::loss::tear : kvt::faults::loss::drop;
    kvt::faults::lose_power_at(std::strtoull(argv[2], nullptr, 10), how,
                               static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                               [] { _exit(kPowerLost); });
  }
  prkvt_ctx ctx;
  prkvt_key root;
  if (!open_store(&ctx, &root)) return 3;
  uint64_t done = 0;
  for (std::string line; std::getline(ops, line); ++index) {
    auto op = kvt::faults::parse_line(line);
    if (kvt::faults::run(ctx, root, op) != 0) {
      std::fprintf(stderr, "%s: %s\n", line.c_str(), kvt::testing::last_error(ctx).c_str());
      return 3;
    }
    std::string ack = std::to_string(index) + "\n";
    if (write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 3;
    if (reopen && ++done % reopen == 0) {
      prkvt_close_key(ctx, root);
      prkvt_terminate(ctx);
      if (!open_store(&ctx, &root)) return 3;
    }
  }
  prkvt_close_key(ctx, root);
  prkvt_terminate(ctx);
  return 0;
}
