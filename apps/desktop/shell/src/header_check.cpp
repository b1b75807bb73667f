// Every public header compiles on its own and together.
#include "zolva/shell/shell.hpp"
