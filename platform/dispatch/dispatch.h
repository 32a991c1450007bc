#pragma once
// The main dispatch queue of the framework stand-in. The main queue is the
// main run loop's FIFO: a dispatched callable runs on the main thread, in
// order with performed blocks and signalled sources.
#include <functional>

struct dispatch_queue_s;
typedef dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

dispatch_queue_t dispatch_get_main_queue();
void dispatch_async(dispatch_queue_t queue, std::function<void()> block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
