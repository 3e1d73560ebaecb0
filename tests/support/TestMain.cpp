#include <gtest/gtest.h>
#include <glog/logging.h>

int main(int argc, char** argv)
{
    // Log to stderr only: the library writes no files, and neither do its tests.
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
