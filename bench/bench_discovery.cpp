// Discovery (qk_FindToken) with 1, 8 and 32 simulated QK210 tokens. The
// interposer makes the one-second pause between the two bus scans instant
// (and counts it), so the time measured is the time beyond the pause. The
// floor is the same walk made with libusb 0.1 directly: two scans, then per
// token open, detach, the two probe exchanges the library sent (replayed
// from the wire), close.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "compare.h"
#include "rig.h"
#include "qktoken.h"

namespace qkbench {
namespace {

void raw_discovery(const std::map<std::string, int> &token_of,
                   const std::vector<std::vector<Frame>> &probes) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  usb_find_devices();
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor != QK_VendorID || dev->descriptor.idProduct != QK_ProductID)
        continue;
      RawDevice link(dev);
      replay(link, probes[static_cast<size_t>(token_of.at(device_name(bus, dev)))]);
    }
}

void BM_Discovery(benchmark::State &st) {
  const int n = static_cast<int>(st.range(0));
  qksim::Simulator sim(std::vector<qksim::TokenSpec>(static_cast<size_t>(n),
                                                     simulated_token(qksim::Model::QK210)));
  std::map<std::string, int> token_of;
  {
    auto devices = open_raw_devices();
    token_of = map_devices(sim, n, devices);
  }

  auto lib = [&] {
    int count = 0;
    if (qk_FindToken(kPidText, &count) != QK_OK || count != n) fail("qk_FindToken");
  };
  lib();
  std::vector<std::vector<Frame>> probes;
  for (int t = 0; t < n; ++t) {
    probes.push_back(wire_commands(sim, t));
    sim.clear_frames(t);
  }
  auto floor = [&] { raw_discovery(token_of, probes); };

  qksim::reset_pause_counts();
  const Samples s = interleave(st, 1, floor, lib);
  const auto pauses = qksim::pause_counts();
  report(st, s);
  st.counters["lib_ns_per_token"] = median(s.lib) / n * 1e9;
  st.counters["floor_ns_per_token"] = median(s.floor) / n * 1e9;
  st.counters["sleep_s_per_find"] =
      static_cast<double>(pauses.sleep_seconds) / static_cast<double>(s.lib.size());
  st.counters["probe_exchanges_per_token"] = static_cast<double>(probes[0].size());
}
BENCHMARK(BM_Discovery)->ArgName("tokens")->Arg(1)->Arg(8)->Arg(32)
    ->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qkbench
