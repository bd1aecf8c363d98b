// A second process for tests that need one; the first argument names the role.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: test_helper ROLE ...\n");
        return 2;
    }
    std::fprintf(stderr, "unknown role %s\n", argv[1]);
    return 2;
}
