/*
 * Owns one file descriptor per non-empty surface, paired with a description of the image behind
 * it. Copies go through Duplicate, which throws on failure, while moves hand the descriptor over
 * and leave -1 behind. Destruction and both assignments release the old descriptor through Close.
 */
#include "host/IOSurface.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/Exception.h"

namespace Talvek::Proc::IO {

namespace {

int Duplicate(int fd)
{
    // A negative descriptor means no image, so copying an empty surface gives another empty one
    // instead of throwing.
    if (fd < 0)
        return -1;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        TALVEK_THROW(Exception(std::string("Failed to retain the shared surface: ") + std::strerror(errno)));
    return copy;
}

} // namespace

Surface::Surface(int fd, const Description& description)
    : m_fd(Duplicate(fd))
    , m_description(description)
{
}

Surface::Surface(const Surface& other)
    : m_fd(Duplicate(other.m_fd))
    , m_description(other.m_description)
{
}

Surface& Surface::operator=(const Surface& other)
{
    if (this != &other) {
        // Duplicated before Close(), so a throw here leaves this object with its old descriptor
        // and description.
        const int fd = Duplicate(other.m_fd);
        Close();
        m_fd = fd;
        m_description = other.m_description;
    }
    return *this;
}

Surface::Surface(Surface&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_description(other.m_description)
{
}

Surface& Surface::operator=(Surface&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_description = other.m_description;
    }
    return *this;
}

Surface::~Surface()
{
    Close();
}

int Surface::DuplicateDescriptor() const
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
}

void Surface::Close() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace Talvek::Proc::IO
