/* A libmodbus TCP client reading R holding registers N times; prints tx/s.
 * usage: client PORT N R */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    int port = atoi(argv[1]), n = atoi(argv[2]), r = atoi(argv[3]);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    uint16_t regs[125];
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < n; ++i)
        if (modbus_read_registers(ctx, 0, r, regs) != r) {
            fprintf(stderr, "read failed\n");
            return 1;
        }
    clock_gettime(CLOCK_MONOTONIC, &b);
    double secs = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("tx/s: %.0f\n", n / secs);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
