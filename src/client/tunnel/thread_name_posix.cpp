#include <pthread.h>

#include "client/tunnel/hub.h"

namespace client::proxy {

void set_current_thread_name(const char* name) noexcept {
    // Linux keeps at most 15 characters; a longer name is refused, which is harmless.
    pthread_setname_np(pthread_self(), name);
}

}  // namespace client::proxy
