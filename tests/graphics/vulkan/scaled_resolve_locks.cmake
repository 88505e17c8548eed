# Read by ctest after the discovered tests of graphics_vulkan_tests: the tests that make a fully
# backed 1 GiB scaled resolve buffer (scale 2 x 1 on lavapipe) share one lock, so that two of
# them never run side by side. (ctest passes over a name it does not know.)
set_tests_properties(
    ScaledResolveBufferTest.FullyBackedAtTwoByOne
    RenderTargetCacheResolveTest.ScaledCopyIntoTheScaledResolveBuffer
    VulkanCommandProcessorReadbackTest.ScaledRunsGoThroughTheDownscaleAtTwoByOne
    VulkanTextureLoadRoundTripTest.DrawnScaledRenderTargetComesBackAsAScaledTexture
    PROPERTIES RESOURCE_LOCK scaled_resolve_buffer_1gib)
