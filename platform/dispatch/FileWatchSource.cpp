#include "platform/dispatch/FileWatchSource.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace platform {

struct FileWatchSource::Impl {
    int inotifyFd = -1;
    int statFd = -1;  // ours: tells a deleted file (link count 0) from an attribute change
    bool isFolder = false;
    unsigned mask = 0;
    nlink_t links = 0;
    std::shared_ptr<DispatchQueue> queue;
    Handler handler;
    std::mutex mutex;
    bool cancelled = false;

    ~Impl() {
        if (inotifyFd >= 0) close(inotifyFd);
        if (statFd >= 0) close(statFd);
    }

    unsigned translate(const inotify_event& event) {
        unsigned events = 0;
        uint32_t m = event.mask;
        if (isFolder) {
            if (event.len > 0 && (m & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CLOSE_WRITE | IN_MODIFY)))
                events |= Write;
            if (m & IN_ATTRIB && event.len > 0) events |= Write;
        } else {
            if (m & IN_MODIFY) events |= Write | Extend;
        }
        if (event.len == 0) {
            if (m & IN_DELETE_SELF) events |= Delete;
            if (m & IN_MOVE_SELF) events |= Rename;
            if (m & IN_UNMOUNT) events |= Revoke;
            if (m & IN_ATTRIB) {
                events |= Attrib;
                struct stat st {};
                if (fstat(statFd, &st) == 0) {
                    if (st.st_nlink != links) events |= Link;
                    if (st.st_nlink == 0) events |= Delete;
                    links = st.st_nlink;
                }
            }
        }
        return events & mask;
    }
};

namespace {

class Watcher {
  public:
    static Watcher& instance() {
        static auto* watcher = new Watcher;  // never destroyed; see WorkerPool
        return *watcher;
    }

    void add(const std::shared_ptr<FileWatchSource::Impl>& impl) {
        std::lock_guard lock(mutex_);
        sources_[impl->inotifyFd] = impl;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = impl->inotifyFd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, impl->inotifyFd, &ev);
    }

    void remove(int fd) {
        std::lock_guard lock(mutex_);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        sources_.erase(fd);
    }

  private:
    Watcher() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pthread_setname_np(pthread_self(), "file-watch");
        epoll_event events[16];
        for (;;) {
            int n = epoll_wait(epoll_, events, 16, -1);
            for (int i = 0; i < n; ++i) readEvents(events[i].data.fd);
        }
    }

    void readEvents(int fd) {
        std::shared_ptr<FileWatchSource::Impl> impl;
        {
            std::lock_guard lock(mutex_);
            auto it = sources_.find(fd);
            if (it == sources_.end()) return;
            impl = it->second.lock();
        }
        if (!impl) return;
        alignas(inotify_event) char buffer[8192];
        unsigned events = 0;
        for (;;) {
            ssize_t length = read(fd, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                events |= impl->translate(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (events == 0) return;
        impl->queue->async([impl, events] {
            FileWatchSource::Handler handler;
            {
                std::lock_guard lock(impl->mutex);
                if (impl->cancelled) return;
                handler = impl->handler;
            }
            handler(events);
        });
    }

    std::mutex mutex_;
    int epoll_ = -1;
    std::map<int, std::weak_ptr<FileWatchSource::Impl>> sources_;
};

uint32_t inotifyMask(bool folder) {
    uint32_t m = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MODIFY;
    if (folder) m |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
    return m;
}

std::shared_ptr<FileWatchSource::Impl> makeImpl(int statFd, unsigned mask,
                                                std::shared_ptr<DispatchQueue> queue,
                                                FileWatchSource::Handler handler) {
    auto impl = std::make_shared<FileWatchSource::Impl>();
    impl->statFd = statFd;
    impl->mask = mask;
    impl->queue = std::move(queue);
    impl->handler = std::move(handler);
    struct stat st {};
    if (fstat(statFd, &st) != 0) return nullptr;
    impl->isFolder = S_ISDIR(st.st_mode);
    impl->links = st.st_nlink;
    impl->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotifyFd < 0) return nullptr;
    // The descriptor's own path: works for a file that is already unlinked too.
    std::string procPath = "/proc/self/fd/" + std::to_string(statFd);
    if (inotify_add_watch(impl->inotifyFd, procPath.c_str(), inotifyMask(impl->isFolder)) < 0)
        return nullptr;
    return impl;
}

}  // namespace

std::shared_ptr<FileWatchSource> FileWatchSource::watchDescriptor(
    int fd, unsigned mask, std::shared_ptr<DispatchQueue> queue, Handler handler) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    auto impl = makeImpl(own, mask, std::move(queue), std::move(handler));
    if (!impl) return nullptr;
    Watcher::instance().add(impl);
    return std::shared_ptr<FileWatchSource>(new FileWatchSource(impl));
}

std::shared_ptr<FileWatchSource> FileWatchSource::watchPath(const std::string& path, unsigned mask,
                                                            std::shared_ptr<DispatchQueue> queue,
                                                            Handler handler) {
    int own = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (own < 0) return nullptr;
    auto impl = makeImpl(own, mask, std::move(queue), std::move(handler));
    if (!impl) return nullptr;
    Watcher::instance().add(impl);
    return std::shared_ptr<FileWatchSource>(new FileWatchSource(impl));
}

FileWatchSource::~FileWatchSource() {
    cancel();
}

void FileWatchSource::cancel() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
    }
    Watcher::instance().remove(impl_->inotifyFd);
}

bool FileWatchSource::isCancelled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelled;
}

}  // namespace platform
