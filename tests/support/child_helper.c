/* A child program for the process tests. argv[1] names what it does; argv[0]
 * may be anything, since the command line the runtime splits gives it.
 *   args          each element of argv on a line of its own, as hex ("-" when
 *                 empty), then "end"; also what it does without argv[1]
 *   fds           the open descriptors, "fds 0 1 2", and " in=null" when
 *                 standard input is /dev/null
 *   echo          copies standard input to standard output until its end
 *   write TEXT    writes TEXT to standard output
 *   stderr TEXT   writes TEXT to standard error
 *   exit N        ends with exit code N
 *   sleep MS      sleeps MS milliseconds, then ends with 0
 *   pwd           writes the current directory
 *   drain         reads standard input to its end, then writes "eof"
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= (size_t)n;
    }
}

static int listDescriptors(void) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        return 1;
    }
    int own = dirfd(dir);
    int fds[256];
    int count = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL && count < 256) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = atoi(entry->d_name);
        if (fd != own) {
            fds[count++] = fd;
        }
    }
    closedir(dir);
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && fds[j - 1] > fds[j]; --j) {
            int t = fds[j];
            fds[j] = fds[j - 1];
            fds[j - 1] = t;
        }
    }
    printf("fds");
    for (int i = 0; i < count; ++i) {
        printf(" %d", fds[i]);
    }
    char target[64] = {0};
    if (readlink("/proc/self/fd/0", target, sizeof target - 1) > 0 &&
        strcmp(target, "/dev/null") == 0) {
        printf(" in=null");
    }
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const char* value = argc > 2 ? argv[2] : "";
    if (argc < 2 || strcmp(mode, "args") == 0) {
        for (int i = 0; i < argc; ++i) {
            if (argv[i][0] == '\0') {
                printf("-");
            }
            for (const unsigned char* p = (const unsigned char*)argv[i]; *p != '\0'; ++p) {
                printf("%02x", *p);
            }
            printf("\n");
        }
        printf("end\n");
        return 0;
    }
    if (strcmp(mode, "fds") == 0) {
        return listDescriptors();
    }
    if (strcmp(mode, "echo") == 0 || strcmp(mode, "drain") == 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(0, buffer, sizeof buffer)) > 0) {
            if (mode[0] == 'e') {
                writeAll(1, buffer, (size_t)n);
            }
        }
        if (mode[0] == 'd') {
            writeAll(1, "eof", 3);
        }
        return 0;
    }
    if (strcmp(mode, "write") == 0) {
        writeAll(1, value, strlen(value));
        return 0;
    }
    if (strcmp(mode, "stderr") == 0) {
        writeAll(2, value, strlen(value));
        return 0;
    }
    if (strcmp(mode, "exit") == 0) {
        return atoi(value);
    }
    if (strcmp(mode, "sleep") == 0) {
        long ms = atol(value);
        struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0) {
        }
        return 0;
    }
    if (strcmp(mode, "pwd") == 0) {
        char here[4096];
        if (getcwd(here, sizeof here) == NULL) {
            return 1;
        }
        writeAll(1, here, strlen(here));
        return 0;
    }
    fprintf(stderr, "child_helper: unknown mode '%s'\n", mode);
    return 100;
}
