#include <cstdio>

int main() {
  std::printf("wendrift %s\n", WENDRIFT_CLIENT_VERSION);
  return 0;
}
