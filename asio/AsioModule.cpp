/*
 * Holds the module handle from which registration derives its own file's path.
 */
#include "asio/AsioModule.h"

HMODULE gModuleHandle = NULL;
