/* A libmodbus TCP client reading R input registers at a fixed pace: one
 * request every 1/RATE s, cycling over slave IDs 1..IDS, for SECS seconds.
 * Prints its CPU time per transaction: what a plain single-threaded master
 * pays for the same wake-up pattern as a polling monitor.
 * usage: paced_client PORT RATE SECS IDS R */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: paced_client PORT RATE SECS IDS R\n");
        return 2;
    }
    int port = atoi(argv[1]), ids = atoi(argv[4]), r = atoi(argv[5]);
    double rate = atof(argv[2]), secs = atof(argv[3]);
    if (rate <= 0 || secs <= 0 || ids < 1 || ids > 247 || r < 1 || r > 125) return 2;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    uint16_t regs[125];
    const long n = (long)(rate * secs);
    const long step_ns = (long)(1e9 / rate);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < n; ++i) {
        next.tv_nsec += step_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        modbus_set_slave(ctx, 1 + (int)(i % ids));
        if (modbus_read_input_registers(ctx, 0, r, regs) != r) {
            fprintf(stderr, "read failed\n");
            return 1;
        }
    }
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    double cpu = (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
                 (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
    printf("cpu_us_per_tx: %.1f\n", cpu / (double)n * 1e6);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
