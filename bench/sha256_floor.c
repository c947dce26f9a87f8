/* The floor for hashing a file: read it in large blocks and feed each to
 * OpenSSL's EVP SHA-256, nothing else.
 * Usage: sha256_floor FILE [runs]
 * Prints "floor_mbps=<best throughput in MB/s> digest=<hex of the last run>". */
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static unsigned char buf[1 << 20];

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sha256_floor FILE [runs]\n");
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  double best = 0;
  unsigned char md[32];
  for (int r = 0; r < runs; r++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
      perror("open");
      return 1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
    long long total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      EVP_DigestUpdate(ctx, buf, (size_t)n);
      total += n;
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    close(fd);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    double mbps = (double)total / s / 1e6;
    if (mbps > best) best = mbps;
  }
  printf("floor_mbps=%.1f digest=", best);
  for (int i = 0; i < 32; i++) printf("%02x", md[i]);
  printf("\n");
  return 0;
}
