#include "XLogSettings.h"
namespace devio {
void xLogInit() {}
}  // namespace devio
