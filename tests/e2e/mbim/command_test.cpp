#include "mbim_fixture.h"
