/*
 * One handler serves all three bootloader control features and chooses its behaviour by the
 * feature id. Requests are decided under the mutex. When one asks to enter the bootloader, any
 * reply is sent first and the entry callback runs after the lock is released, so the handler then
 * returns Answer::none() instead of a second reply.
 */
#include "sim/features/BootloaderControlFeatures.h"

namespace sim {

BootloaderControlFeature::BootloaderControlFeature(std::uint16_t id) : FeatureHandler(id) {}

bool BootloaderControlFeature::signed_(const Bytes& params, std::size_t at)
{
    // The size check comes first, so params shorter than at + 3 bytes fail instead of being read
    // past their end.
    return params.size() >= at + 3 && params[at] == 'D' && params[at + 1] == 'F' && params[at + 2] == 'U';
}

Answer BootloaderControlFeature::call(HidppDevice& device, const Request& rq)
{
    bool enter = false;
    // Any function that a feature does not handle keeps this error.
    Answer answer = Answer::error(Hpp20Error::InvalidFunctionId);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Every id other than 0x00C0 and 0x00C1 takes the 0x00C2 branch.
        switch (id()) {
            case 0x00C0:
                if (rq.function == 0) {
                    if (!signed_(rq.params, 0))
                        return Answer::error(Hpp20Error::InvalidArgument);
                    enter = true;
                    answer = Answer::reply();
                }
                break;
            case 0x00C1:
                if (rq.function == 0) {
                    answer = Answer::reply({0, control_});
                } else if (rq.function == 1) {
                    if (!signed_(rq.params, 4))
                        return Answer::error(Hpp20Error::InvalidArgument);
                    // Byte 0 chooses: a signed request with any value other than 1 is answered
                    // without entering.
                    enter = rq.params[0] == 1;
                    answer = Answer::reply();
                }
                break;
            default:  // 0x00C2
                if (rq.function == 0) {
                    answer = Answer::reply({0, 0, Byte(status_ ? 1 : 0)});
                } else if (rq.function == 1) {
                    if (!signed_(rq.params, 4))
                        return Answer::error(Hpp20Error::InvalidArgument);
                    // The device restarts at once: no reply.
                    enter = rq.params[0] == 1;
                    answer = rq.params[0] == 1 ? Answer::none() : Answer::reply();
                }
                break;
        }
        if (enter)
            ++entries_;
    }
    if (enter) {
        // A reply is on its way before the device starts to go away.
        if (answer.kind == Answer::Kind::Reply) {
            device.sendInput(HidppDevice::makeReply(rq, answer.payload));
            // Cleared so that the caller does not send the same reply again.
            answer = Answer::none();
        }
        std::function<void()> onEnter;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The callback is copied under the lock and called without it, so it may call
            // setStatus or entries on this handler.
            onEnter = onEnter_;
        }
        if (onEnter)
            onEnter();
    }
    return answer;
}

void BootloaderControlFeature::setOnEnter(std::function<void()> onEnter)
{
    std::lock_guard<std::mutex> guard(mutex_);
    onEnter_ = std::move(onEnter);
}

void BootloaderControlFeature::setStatus(bool status)
{
    std::lock_guard<std::mutex> guard(mutex_);
    status_ = status;
}

void BootloaderControlFeature::setControl(Byte control)
{
    std::lock_guard<std::mutex> guard(mutex_);
    control_ = control;
}

std::size_t BootloaderControlFeature::entries() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
}

}  // namespace sim
