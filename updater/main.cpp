#include <cstdio>

int main()
{
    std::puts("q620-updater: the updater application is not built yet; the libraries and their tests are.");
    return 0;
}
