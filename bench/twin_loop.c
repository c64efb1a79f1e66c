/* Times n calls of a twin entry point in a plain C loop: the floor under
   every stepping benchmark of the twin. */
#include <time.h>

typedef void (*step_fn)(void *);

double time_steps(void *fn, void *model, long n) {
    step_fn step = (step_fn)fn;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < n; i++) step(model);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
}
