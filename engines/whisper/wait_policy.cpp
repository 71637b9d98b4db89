// ggml's decoding threads run under OpenMP, whose workers spin for a while
// whenever they wait at a barrier. When another program holds one of the
// cores, the spinning workers take the time that the worker with work left
// needs, and the live transcript stalls for many seconds. Waiting workers
// sleep instead, unless the environment chooses a policy itself.
//
// libgomp reads OMP_WAIT_POLICY once, in a constructor of its own; the build
// links it into the program, where a constructor with a priority runs first.
#include <cstdlib>

__attribute__((constructor(101))) static void wait_passively() {
    setenv("OMP_WAIT_POLICY", "passive", 0);
}
