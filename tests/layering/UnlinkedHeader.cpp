// Built only by the layering test, and meant not to compile: its target links the common library
// alone, so the adapter component's header is not to be found.
#include "AlohaPC1Comm/AlohaPC1Comm.h"
