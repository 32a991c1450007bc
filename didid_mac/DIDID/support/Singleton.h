// Process-wide objects of the library: made on first use, destroyed explicitly
// (before exit, while no other thread uses them) rather than by static destruction.
#pragma once

#include <memory>
#include <mutex>

template <typename T>
class Singleton {
public:
    static T& Instance()
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto& object = holder();
        if (!object)
            object = std::make_unique<T>();
        return *object;
    }

    // Destroys the object; the next Instance() makes a new one.
    static void Destroy()
    {
        std::unique_ptr<T> doomed;
        {
            std::lock_guard<std::mutex> lock(mutex());
            doomed = std::move(holder());
        }
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::unique_ptr<T>& holder()
    {
        static std::unique_ptr<T> object;
        return object;
    }
};
