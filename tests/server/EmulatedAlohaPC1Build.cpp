// The emulated AlohaPC1 adapter of the serial line tests, built into this test program too.
#include "AlohaPC1Comm/EmulatedAlohaPC1.cpp"
