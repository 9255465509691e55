// An application's test program built against the installed client
// library: it attaches to the simulator of qksim-run, unplugs a token and
// plugs it in again.
#include <qksim/simulator.h>

#include <cstdio>
#include <exception>

int main() {
  try {
    qksim::Controller sim = qksim::Controller::from_environment();
    sim.unplug(0);
    bool gone = !sim.state(0).plugged;
    sim.plug(0);
    std::printf("tokens: %d, unplugged: %s, back: %s\n", sim.token_count(), gone ? "yes" : "no",
                sim.state(0).plugged ? "yes" : "no");
  } catch (const std::exception &e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  return 0;
}
