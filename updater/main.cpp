#include <cstdio>

#include "CDevio.h"

int main()
{
    std::puts("q620-updater: the updater application is not built yet; the libraries and their tests are.");
    devio::cdevio.shutdown();
    return 0;
}
