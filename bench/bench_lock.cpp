// The machine-wide lock of one operation, as the library takes it: look the
// semaphore set up by its key, take semaphore 0 with semtimedop against a
// deadline on the monotonic clock, give it back (SEM_UNDO).
// The floor takes and gives back the same semaphore with the set identifier
// kept from before, the least a machine-wide lock costs. A set of its own
// (random key, removed afterwards) keeps the figure apart from the tokens'
// real semaphore and from other programs using it.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "compare.h"

namespace qkbench {
namespace {

constexpr int kBatch = 32;

void BM_MachineLock(benchmark::State &st) {
  key_t key = 0;
  int set = -1;
  while (set < 0) {   // a fresh key nobody uses
    RAND_bytes(reinterpret_cast<unsigned char *>(&key), sizeof key);
    set = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  }
  semctl(set, 0, SETVAL, 1);
  sembuf take{0, -1, SEM_UNDO}, give{0, 1, IPC_NOWAIT | SEM_UNDO};
  auto floor = [&] {
    semop(set, &take, 1);
    semop(set, &give, 1);
  };
  auto lib = [&] {
    const int looked_up = semget(key, 1, 0);
    timespec deadline{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 60;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec left{deadline.tv_sec - now.tv_sec, 0};
    semtimedop(looked_up, &take, 1, &left);
    semop(looked_up, &give, 1);
  };
  report(st, interleave(st, kBatch, floor, lib));
  semctl(set, 0, IPC_RMID);
}
BENCHMARK(BM_MachineLock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qkbench
