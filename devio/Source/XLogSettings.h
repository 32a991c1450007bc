#pragma once
namespace devio {
// Initialisation, run by every trace; returns at once after the first time.
void xLogInit();
}  // namespace devio
