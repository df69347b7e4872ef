/* Times a program's first frame by the compositor's own clock.

       frame_watch X Y WIDTH HEIGHT -- PROGRAM [ARG...]

   Copies the region X,Y WIDTH x HEIGHT of the first output once as the picture before,
   starts PROGRAM (in a session of its own, with this program's standard input), then
   asks for the region at every frame that damages the output. The compositor stamps
   each copy with the time of the commit that produced it (CLOCK_MONOTONIC); the first
   copy that differs from the picture before is the program's first frame, counted from
   just before the fork. It then ends the program's session, waits until the region is
   as before again, and prints one line:

       first_frame_ms=F cpu_ms=C refresh_mhz=R frames=N

   where C is the CPU time the program's threads had used when that frame was copied
   (a figure a busy machine disturbs less than F), R the output's refresh rate in mHz
   (one frame period is the resolution) and N the copies taken. Exit status 2 when
   nothing changed within 10 s. */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include "screencopy-client-protocol.h"

static struct wl_shm* shm;
static struct wl_output* output;
static struct zwlr_screencopy_manager_v1* manager;
static uint32_t manager_version;
static int32_t refresh_mhz;
static pid_t child = -1;

struct capture {
    struct wl_buffer* buffer;  /* made once, for the first frame's format and size */
    void* pixels;
    size_t size;
    uint32_t format, width, height, stride;
    bool have_buffer_info, done, failed;
    struct timespec when;
};

static void die(const char* what) {
    fprintf(stderr, "frame_watch: %s\n", what);
    if (child > 0) kill(-child, SIGKILL);
    exit(1);
}

static void on_alarm(int sig) {
    (void)sig;
    if (child > 0) kill(-child, SIGKILL);
    _exit(2);
}

static void output_mode(void* data, struct wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t refresh) {
    (void)data, (void)o, (void)w, (void)h;
    if (flags & WL_OUTPUT_MODE_CURRENT) refresh_mhz = refresh;
}
static void output_geometry(void* d, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph, int32_t sp,
                            const char* make, const char* model, int32_t t) {
    (void)d, (void)o, (void)x, (void)y, (void)pw, (void)ph, (void)sp, (void)make, (void)model, (void)t;
}
static void output_done(void* d, struct wl_output* o) { (void)d, (void)o; }
static void output_scale(void* d, struct wl_output* o, int32_t s) { (void)d, (void)o, (void)s; }
static const struct wl_output_listener output_listener = {output_geometry, output_mode, output_done, output_scale};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    (void)data;
    if (strcmp(interface, wl_shm_interface.name) == 0) {
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && !output) {
        output = wl_registry_bind(registry, name, &wl_output_interface, 1);
        wl_output_add_listener(output, &output_listener, NULL);
    } else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
        manager_version = version < 3 ? version : 3;
        manager = wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, manager_version);
    }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t n) { (void)d, (void)r, (void)n; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

static void make_buffer(struct capture* c) {
    if (c->buffer) return;
    c->size = (size_t)c->stride * c->height;
    int fd = memfd_create("frame_watch", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)c->size) != 0) die("cannot make a shared-memory buffer");
    c->pixels = mmap(NULL, c->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (c->pixels == MAP_FAILED) die("cannot map the buffer");
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)c->size);
    c->buffer = wl_shm_pool_create_buffer(pool, 0, (int32_t)c->width, (int32_t)c->height, (int32_t)c->stride,
                                          c->format);
    wl_shm_pool_destroy(pool);
    close(fd);
}

static bool with_damage;

static void start_copy(struct capture* c, struct zwlr_screencopy_frame_v1* frame) {
    make_buffer(c);
    if (with_damage) zwlr_screencopy_frame_v1_copy_with_damage(frame, c->buffer);
    else zwlr_screencopy_frame_v1_copy(frame, c->buffer);
}

static void frame_buffer(void* data, struct zwlr_screencopy_frame_v1* frame, uint32_t format, uint32_t width,
                         uint32_t height, uint32_t stride) {
    struct capture* c = data;
    if (c->buffer && (c->width != width || c->height != height || c->stride != stride || c->format != format))
        die("the region's buffer changed between frames");
    c->format = format, c->width = width, c->height = height, c->stride = stride;
    c->have_buffer_info = true;
    if (manager_version < 3) start_copy(c, frame);  /* no buffer_done before version 3 */
}
static void frame_flags(void* d, struct zwlr_screencopy_frame_v1* f, uint32_t flags) { (void)d, (void)f, (void)flags; }
static void frame_ready(void* data, struct zwlr_screencopy_frame_v1* f, uint32_t sec_hi, uint32_t sec_lo,
                        uint32_t nsec) {
    (void)f;
    struct capture* c = data;
    c->when.tv_sec = (time_t)(((uint64_t)sec_hi << 32) | sec_lo);
    c->when.tv_nsec = nsec;
    c->done = true;
}
static void frame_failed(void* data, struct zwlr_screencopy_frame_v1* f) {
    (void)f;
    struct capture* c = data;
    c->failed = c->done = true;
}
static void frame_damage(void* d, struct zwlr_screencopy_frame_v1* f, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    (void)d, (void)f, (void)x, (void)y, (void)w, (void)h;
}
static void frame_dmabuf(void* d, struct zwlr_screencopy_frame_v1* f, uint32_t fmt, uint32_t w, uint32_t h) {
    (void)d, (void)f, (void)fmt, (void)w, (void)h;
}
static void frame_buffer_done(void* data, struct zwlr_screencopy_frame_v1* frame) {
    struct capture* c = data;
    if (!c->have_buffer_info) die("the compositor offers no shared-memory buffer");
    start_copy(c, frame);
}
static const struct zwlr_screencopy_frame_v1_listener frame_listener = {
    frame_buffer, frame_flags, frame_ready, frame_failed, frame_damage, frame_dmabuf, frame_buffer_done};

/* One copy of the region; with damage, it waits for a frame that changed the output. */
static void capture(struct wl_display* display, struct capture* c, int x, int y, int w, int h) {
    c->done = c->failed = false;
    struct zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output_region(manager, 0, output,
                                                                                             x, y, w, h);
    zwlr_screencopy_frame_v1_add_listener(frame, &frame_listener, c);
    while (!c->done)
        if (wl_display_dispatch(display) < 0) die("lost the compositor");
    zwlr_screencopy_frame_v1_destroy(frame);
    if (c->failed) die("the compositor could not copy the region");
}

/* The CPU time of all of a process's threads, from the scheduler's nanosecond counts. */
static double cpu_ms(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(path);
    if (!tasks) return -1;
    double total = 0;
    for (struct dirent* task; (task = readdir(tasks));) {
        if (task->d_name[0] == '.') continue;
        char stat_path[sizeof path + sizeof task->d_name + 16];
        snprintf(stat_path, sizeof stat_path, "%s/%s/schedstat", path, task->d_name);
        FILE* f = fopen(stat_path, "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1) total += (double)ns / 1e6;
        if (f) fclose(f);
    }
    closedir(tasks);
    return total;
}

static double ms_between(struct timespec a, struct timespec b) {
    return (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 7 || strcmp(argv[5], "--") != 0) {
        fprintf(stderr, "usage: frame_watch X Y WIDTH HEIGHT -- PROGRAM [ARG...]\n");
        return 64;
    }
    const int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) die("cannot connect to the Wayland display");
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (!shm || !output || !manager) die("the compositor lacks wl_shm, an output or screencopy");
    if (manager_version < 2) die("the compositor's screencopy has no copy_with_damage");

    signal(SIGALRM, on_alarm);
    alarm(15);
    struct capture before = {0}, now = {0};
    capture(display, &before, x, y, w, h);
    void* empty = malloc(before.size);
    memcpy(empty, before.pixels, before.size);
    now = before;  /* the same buffer serves every later copy */
    with_damage = true;
    capture(display, &now, x, y, w, h);  /* this client's first damage is the whole output */

    struct timespec launched;
    clock_gettime(CLOCK_MONOTONIC, &launched);
    child = fork();
    if (child < 0) die("cannot fork");
    if (child == 0) {
        setsid();
        execvp(argv[6], argv + 6);
        _exit(127);
    }
    alarm(10);
    int frames = 0;
    do {
        capture(display, &now, x, y, w, h);
        ++frames;
    } while (memcmp(now.pixels, empty, now.size) == 0);
    const double first = ms_between(launched, now.when);
    const double cpu = cpu_ms(child);

    alarm(10);
    kill(-child, SIGTERM);
    waitpid(child, NULL, 0);
    while (memcmp(now.pixels, empty, now.size) != 0) capture(display, &now, x, y, w, h);
    printf("first_frame_ms=%.3f cpu_ms=%.1f refresh_mhz=%d frames=%d\n", first, cpu, refresh_mhz, frames);
    return 0;
}
