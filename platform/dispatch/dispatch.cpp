/*
 * Maps dispatch queues onto run loops: the single queue wraps the main run loop, and each async
 * call becomes a block performed there in common modes; a null queue or empty callable is dropped.
 */
#include "platform/dispatch/dispatch.h"

#include "platform/CoreFoundation/CFRunLoop.h"

struct dispatch_queue_s {
    CFRunLoopRef loop;
};

dispatch_queue_t dispatch_get_main_queue()
{
    static dispatch_queue_s mainQueue{CFRunLoopGetMain()};
    return &mainQueue;
}

void dispatch_async(dispatch_queue_t queue, std::function<void()> block)
{
    if (queue == nullptr || !block)
        return;
    CFRunLoopPerformBlock(queue->loop, kCFRunLoopCommonModes, std::move(block));
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work)
{
    if (work == nullptr)
        return;
    dispatch_async(queue, [context, work] { work(context); });
}
