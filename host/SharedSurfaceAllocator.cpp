/*
 * Creates Vulkan images in exportable memory and pairs each with a file descriptor and a
 * description that another API can import. The allocator's constructor finds the physical device
 * by UUID and opens a logical device on it; Allocate then creates the image, allocates and binds
 * its memory, reads the layout and exports the descriptor, in that order. Allocator and images
 * hold the device through a shared_ptr, so it goes with the last of them. Raw handles sit in
 * objects whose destructors release them, so a throw midway releases what was already made.
 */
#include "host/SharedSurfaceAllocator.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "host/Exception.h"

namespace Talvek::Proc::IO {

namespace {

// A Vulkan structure, zeroed, with its type set.
template <class T>
T Vk(VkStructureType type)
{
    // Value-initialisation leaves pNext null and the flags 0, so callers set only the fields they
    // need.
    T value{};
    value.sType = type;
    return value;
}

std::string VkError(const char* what, VkResult rc)
{
    return std::string(what) + " failed with VkResult " + std::to_string(static_cast<int>(rc));
}

// Maps a FourCC to the Vulkan format with the same byte order in memory: AB24 has R in the first
// byte, AR24 has B. XB24 shares AB24's format, so its unused fourth byte is treated as alpha by
// Vulkan. An unlisted code gives VK_FORMAT_UNDEFINED, which SharedImageInfo turns into an
// exception.
VkFormat VulkanFormat(uint32_t fourcc)
{
    switch (fourcc) {
    case FourCC('A', 'B', '2', '4'):
    case FourCC('X', 'B', '2', '4'):
        return VK_FORMAT_R8G8B8A8_UNORM;
    case FourCC('R', '8', ' ', ' '):
        return VK_FORMAT_R8_UNORM;
    case FourCC('G', 'R', '8', '8'):
        return VK_FORMAT_R8G8_UNORM;
    case FourCC('A', 'B', '4', 'H'):
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case FourCC('A', 'R', '2', '4'):
        return VK_FORMAT_B8G8R8A8_UNORM;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

} // namespace

// The instance and the logical device, shared by the allocator and its images,
// so that images may outlive the allocator.
class SharedSurfaceDevice {
public:
    SharedSurfaceDevice(const Uuid& deviceUuid, const Uuid& driverUuid)
    {
        auto app = Vk<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app.pApplicationName = "talvek-ogl";
        // Version 1.1 is what makes vkGetPhysicalDeviceProperties2 and the device ID properties
        // core, so Choose can use them without instance extensions.
        app.apiVersion = VK_API_VERSION_1_1;
        auto instanceInfo = Vk<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        instanceInfo.pApplicationInfo = &app;
        if (const VkResult rc = vkCreateInstance(&instanceInfo, nullptr, &instance); rc != VK_SUCCESS)
            TALVEK_THROW(Exception(VkError("vkCreateInstance", rc)));
        try {
            Choose(deviceUuid, driverUuid);
            CreateDevice();
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the instance,
            // and the device if it was made, are destroyed here.
            Destroy();
            throw;
        }
    }
    ~SharedSurfaceDevice() { Destroy(); }
    SharedSurfaceDevice(const SharedSurfaceDevice&) = delete;
    SharedSurfaceDevice& operator=(const SharedSurfaceDevice&) = delete;

    // Returns the first memory type whose bit is set in allowed and which has all the wanted
    // properties. With allowed = 0b110 and wanted = 0, type 1 is returned, since no property is
    // asked for.
    uint32_t MemoryType(uint32_t allowed, VkMemoryPropertyFlags wanted) const
    {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
            if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                return i;
        TALVEK_THROW(Exception("No Vulkan memory type fits the shared surface"));
    }

    // Set during construction and only read from then until Destroy, so Allocate takes no lock to
    // use them.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceProperties properties{};
    PFN_vkGetMemoryFdKHR getMemoryFd = nullptr;
    Uuid deviceUuid{};
    Uuid driverUuid{};

private:
    void Choose(const Uuid& wantedDevice, const Uuid& wantedDriver)
    {
        uint32_t count = 0;
        // The first call gets the count, the second fills the array. With no devices the loop is
        // skipped and the exception below reports 0 seen.
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (VkPhysicalDevice candidate : devices) {
            auto id = Vk<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
            auto props = Vk<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
            // Chaining id into pNext makes the one query fill both structures.
            props.pNext = &id;
            vkGetPhysicalDeviceProperties2(candidate, &props);
            // Both UUIDs must match, as an opaque descriptor can be imported only by the same
            // device under the same driver; a second driver for the same GPU is passed over.
            if (std::memcmp(id.deviceUUID, wantedDevice.data(), VK_UUID_SIZE) != 0 ||
                std::memcmp(id.driverUUID, wantedDriver.data(), VK_UUID_SIZE) != 0)
                continue;
            physical = candidate;
            properties = props.properties;
            std::memcpy(deviceUuid.data(), id.deviceUUID, VK_UUID_SIZE);
            std::memcpy(driverUuid.data(), id.driverUUID, VK_UUID_SIZE);
            vkGetPhysicalDeviceMemoryProperties(physical, &memory);
            return;
        }
        TALVEK_THROW(Exception("No Vulkan device matches the OpenGL context's device and driver UUIDs (" +
                               std::to_string(count) + " devices seen)"));
    }

    void CreateDevice()
    {
        uint32_t count = 0;
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> extensions(count);
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data());
        bool fd = false;
        for (const VkExtensionProperties& e : extensions)
            fd = fd || std::strcmp(e.extensionName, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME) == 0;
        if (!fd)
            TALVEK_THROW(Exception(std::string("The Vulkan device ") + properties.deviceName + " lacks " +
                                   VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME));
        const float priority = 1.0f;
        auto queue = Vk<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        // Nothing here submits work to a queue; one is requested because device creation expects
        // it, and family 0 exists on any device.
        queue.queueFamilyIndex = 0;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        const char* names[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
        auto info = Vk<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = names;
        if (const VkResult rc = vkCreateDevice(physical, &info, nullptr, &device); rc != VK_SUCCESS)
            TALVEK_THROW(Exception(VkError("vkCreateDevice", rc)));
        // An extension function is looked up through the device, as the Vulkan loader need not
        // export it for direct linking.
        getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR"));
        if (!getMemoryFd)
            TALVEK_THROW(Exception("The Vulkan device does not provide vkGetMemoryFdKHR"));
    }

    // Also runs on a half-built object, so it tests each handle. The device goes before the
    // instance it came from, and clearing both makes a second call harmless.
    void Destroy() noexcept
    {
        if (device)
            vkDestroyDevice(device, nullptr);
        if (instance)
            vkDestroyInstance(instance, nullptr);
        device = VK_NULL_HANDLE;
        instance = VK_NULL_HANDLE;
    }
};

// Owns one image and its memory; device is only borrowed. Allocate fills it step by step, and the
// destructor releases just the parts that were set, so it also cleans up after a failed Allocate.
struct SharedImage::Handles {
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t mappedOffset = 0; // of row 0 in the memory
    bool linear = false;
    bool mapped = false;

    ~Handles()
    {
        if (mapped)
            vkUnmapMemory(device, memory);
        if (image)
            vkDestroyImage(device, image, nullptr);
        if (memory)
            vkFreeMemory(device, memory, nullptr);
    }
};

SharedImage::SharedImage(std::shared_ptr<SharedSurfaceDevice> device, std::unique_ptr<Handles> handles, Surface surface)
    : m_device(std::move(device))
    , m_handles(std::move(handles))
    , m_surface(std::move(surface))
{
}

// Defined here, where Handles is a complete type, as unique_ptr needs. Members go in reverse order
// of declaration, so the image and memory are released while m_device still keeps the Vulkan
// device alive.
SharedImage::~SharedImage() = default;

// Maps the whole allocation on the first call and returns the cached pointer on later ones, since
// Vulkan does not allow memory to be mapped twice at once. The mapping lasts until Handles is
// destroyed, so the pointer must not be used after the SharedImage is gone.
uint8_t* SharedImage::Map()
{
    if (!m_handles->linear)
        TALVEK_THROW(Exception("Only a linear shared surface can be mapped"));
    if (!m_mapping) {
        void* data = nullptr;
        if (const VkResult rc = vkMapMemory(m_handles->device, m_handles->memory, 0, VK_WHOLE_SIZE, 0, &data);
            rc != VK_SUCCESS)
            TALVEK_THROW(Exception(VkError("vkMapMemory", rc)));
        m_handles->mapped = true;
        // The mapping starts at byte 0 of the memory, while row 0 starts at the offset the driver
        // reported.
        m_mapping = static_cast<uint8_t*>(data) + m_handles->mappedOffset;
    }
    return m_mapping;
}

SharedSurfaceAllocator::SharedSurfaceAllocator(const Uuid& deviceUuid, const Uuid& driverUuid)
    : m_device(std::make_shared<SharedSurfaceDevice>(deviceUuid, driverUuid))
{
}

SharedSurfaceAllocator::~SharedSurfaceAllocator() = default;

// The string lies inside the shared device object, so the pointer is good only as long as the
// allocator or one of its images lives.
const char* SharedSurfaceAllocator::DeviceName() const
{
    return m_device->properties.deviceName;
}

namespace {

// The image every shared surface is: exportable, sampled and rendered into.
VkImageCreateInfo SharedImageInfo(const VkPhysicalDeviceProperties& properties, uint32_t fourcc, uint32_t width,
                                  uint32_t height, bool linear, const VkExternalMemoryImageCreateInfo& external)
{
    const VkFormat format = VulkanFormat(fourcc);
    if (format == VK_FORMAT_UNDEFINED)
        TALVEK_THROW(Exception("No Vulkan format for the shared-surface FourCC " + std::to_string(fourcc)));
    const uint32_t limit = properties.limits.maxImageDimension2D;
    if (width == 0 || height == 0 || width > limit || height > limit)
        TALVEK_THROW(Exception("A shared surface of " + std::to_string(width) + "x" + std::to_string(height) +
                               " is outside 1.." + std::to_string(limit)));
    auto info = Vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // info keeps a pointer to external, not a copy, so the caller's structure must outlive the
    // vkCreateImage call. Both callers hold it in a local for that reason.
    info.pNext = &external;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // PREINITIALIZED lets bytes the host wrote through the mapping survive the first layout
    // transition; UNDEFINED allows the contents to be dropped, which is fine for an image the host
    // cannot map.
    info.initialLayout = linear ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

VkExternalMemoryImageCreateInfo ExportableAsFd()
{
    auto external = Vk<VkExternalMemoryImageCreateInfo>(VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    return external;
}

} // namespace

// Creates an image without memory just to ask for its layout, then destroys it. The pitch can
// exceed the pixel bytes: 100 pixels of AB24 need 400 bytes, and the driver may pad that. The
// create info is the one Allocate uses for a linear image, so the two agree.
uint64_t SharedSurfaceAllocator::LinearRowPitch(uint32_t fourcc, uint32_t width, uint32_t height) const
{
    const VkExternalMemoryImageCreateInfo external = ExportableAsFd();
    const VkImageCreateInfo info = SharedImageInfo(m_device->properties, fourcc, width, height, true, external);
    VkImage image = VK_NULL_HANDLE;
    if (const VkResult rc = vkCreateImage(m_device->device, &info, nullptr, &image); rc != VK_SUCCESS)
        TALVEK_THROW(Exception(VkError("vkCreateImage", rc)));
    const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    vkGetImageSubresourceLayout(m_device->device, image, &subresource, &layout);
    vkDestroyImage(m_device->device, image, nullptr);
    return layout.rowPitch;
}

std::unique_ptr<SharedImage> SharedSurfaceAllocator::Allocate(uint32_t fourcc, uint32_t width, uint32_t height,
                                                              Tiling tiling)
{
    const VkExternalMemoryImageCreateInfo external = ExportableAsFd();
    const VkImageCreateInfo info =
        SharedImageInfo(m_device->properties, fourcc, width, height, tiling == Tiling::Linear, external);
    const VkDevice device = m_device->device;
    // From here on handles owns what is created, so a throw below frees it.
    auto handles = std::make_unique<SharedImage::Handles>();
    handles->device = device;
    handles->linear = tiling == Tiling::Linear;

    if (const VkResult rc = vkCreateImage(device, &info, nullptr, &handles->image); rc != VK_SUCCESS)
        TALVEK_THROW(Exception(VkError("vkCreateImage", rc)));

    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, handles->image, &needs);
    // Export has to be requested at allocation time, with the same handle type that the image was
    // created with; it cannot be added later.
    auto exportInfo = Vk<VkExportMemoryAllocateInfo>(VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO);
    exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    auto allocation = Vk<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocation.pNext = &exportInfo;
    allocation.allocationSize = needs.size;
    // Host-coherent memory lets writes through Map reach the device without explicit flushes. An
    // optimal image is not mapped, so it asks for no property and takes the first type allowed.
    allocation.memoryTypeIndex = m_device->MemoryType(
        needs.memoryTypeBits, handles->linear ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                              : 0);
    if (const VkResult rc = vkAllocateMemory(device, &allocation, nullptr, &handles->memory); rc != VK_SUCCESS) {
        // The destructor of Handles frees any memory handle that is not null, so it is cleared
        // before the throw.
        handles->memory = VK_NULL_HANDLE;
        TALVEK_THROW(Core::MemoryException(VkError("vkAllocateMemory", rc), needs.size));
    }
    if (const VkResult rc = vkBindImageMemory(device, handles->image, handles->memory, 0); rc != VK_SUCCESS)
        TALVEK_THROW(Exception(VkError("vkBindImageMemory", rc)));

    Surface::Description d;
    // The full allocation size, which may exceed rowPitch * height; an importer needs this figure
    // to import the memory.
    d.memorySize = needs.size;
    d.offset = 0;
    d.width = width;
    d.height = height;
    d.pixelFormat = fourcc;
    d.planeCount = 0;
    d.tiling = tiling;
    d.deviceUuid = m_device->deviceUuid;
    d.driverUuid = m_device->driverUuid;
    // Only linear tiling has a row layout that can be queried; for an optimal image rowPitch stays
    // as Description initialised it.
    if (handles->linear) {
        const VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(device, handles->image, &subresource, &layout);
        d.rowPitch = layout.rowPitch;
        handles->mappedOffset = layout.offset;
    }

    auto fdInfo = Vk<VkMemoryGetFdInfoKHR>(VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR);
    fdInfo.memory = handles->memory;
    fdInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    // A successful call hands ownership of a new descriptor to the caller, so it must be closed
    // exactly once.
    if (const VkResult rc = m_device->getMemoryFd(device, &fdInfo, &fd); rc != VK_SUCCESS)
        TALVEK_THROW(Exception(VkError("vkGetMemoryFdKHR", rc)));
    // The surface keeps a descriptor of its own; this one is closed here.
    struct Close {
        int fd;
        // Runs after the Surface has been built, and also when building it or the SharedImage
        // throws.
        ~Close() { ::close(fd); }
    } close{fd};
    // The constructor is private and open to this class as a friend, which make_unique is not,
    // hence the plain new.
    return std::unique_ptr<SharedImage>(new SharedImage(m_device, std::move(handles), Surface(fd, d)));
}

} // namespace Talvek::Proc::IO
