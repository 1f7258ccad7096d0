// The ccmni layer's answers the data path asks for.
#include "ccmni_link.h"

int ccmni_get_capability(ccmni_instance* instance) {
    return instance ? static_cast<int>(instance->capability) : -EINVAL;
}

void ccci_noop(ccmni_instance*) {}
