/* yaml_raw_parse FILE [RUNS]: libfyaml's raw event parse of FILE (see raw_parse.h), RUNS times
   (default 10); prints the event count and the fastest and median wall times. With the stream
   that `yaml_bench --write-stream FILE` writes it gives the limit outside the benchmark's process,
   linked without the reader's wrapped allocator calls. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "raw_parse.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: yaml_raw_parse FILE [RUNS]\n");
    return 2;
  }
  int runs = argc == 3 ? atoi(argv[2]) : 10;
  if (runs < 1 || runs > 10000) {
    fprintf(stderr, "yaml_raw_parse: RUNS must be 1 to 10000\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  size_t cap = 1 << 20, size = 0, n;
  char* text = malloc(cap);
  while (text && (n = fread(text + size, 1, cap - size, f)) > 0) {
    size += n;
    if (size == cap) {
      char* bigger = realloc(text, cap *= 2);
      if (!bigger) free(text);
      text = bigger;
    }
  }
  int read_failed = ferror(f);
  fclose(f);
  if (!text || read_failed) {
    fprintf(stderr, "yaml_raw_parse: cannot read %s\n", argv[1]);
    free(text);
    return 1;
  }
  double* seconds = malloc(sizeof(double) * (size_t)runs);
  if (!seconds) {
    free(text);
    return 1;
  }
  long events = 0;
  for (int i = 0; i < runs; ++i) {
    double start = now();
    events = yaml_raw_parse(text, size);
    seconds[i] = now() - start;
    if (events < 0) {
      fprintf(stderr, "yaml_raw_parse: %s is not valid YAML\n", argv[1]);
      free(seconds);
      free(text);
      return 1;
    }
  }
  qsort(seconds, (size_t)runs, sizeof(double), by_value);
  printf("%.1f MB, %ld events, %d runs: min %.1f ms (%.1f MB/s), median %.1f ms\n", size / 1e6,
         events, runs, seconds[0] * 1e3, size / 1e6 / seconds[0], seconds[runs / 2] * 1e3);
  free(seconds);
  free(text);
  return 0;
}
