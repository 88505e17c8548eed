/*
 * Builds compute shaders that map a fixed number of input words to output words per invocation,
 * and runs them on the test device. BuildWordKernel wraps a caller's body in the buffers, loads
 * and stores it needs; RunWordKernel validates the resulting module, turns it into a pipeline,
 * dispatches it over whole groups and copies the results back. The two halves meet in the binding
 * numbers, the group size and the WordKernelLayout, so the same layout must be passed to both.
 * Pipelines and the shared layouts persist until TearDown, while buffers and descriptor pools last
 * for one run.
 */
#include "graphics/pipeline/shader/support/spirv_word_kernel.h"

#include <cstring>

#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

namespace {

// Used both in the shader's decorations and in the descriptor set layout and writes, which have to
// agree.
constexpr uint32_t kBindingInputs = 0, kBindingOutputs = 1;

// A buffer of words at `binding` of set 0, read-only when `read_only`.
spv::Id DeclareWordBuffer(SpirvBuilder& b, bool uniform_form, uint32_t binding, bool read_only,
                          const char* name) {
  spv::Id runtime_array = b.makeRuntimeArray(b.makeUintType(32));
  // Vulkan needs an explicit layout for buffer types, hence the stride here and the member offset
  // below. Four bytes packs the words just as the host vectors hold them.
  b.addDecoration(runtime_array, spv::DecorationArrayStride, 4);
  spv::Id type = b.makeStructType({runtime_array}, name);
  b.addMemberName(type, 0, "words");
  b.addMemberDecoration(type, 0, spv::DecorationOffset, 0);
  if (read_only) {
    b.addMemberDecoration(type, 0, spv::DecorationNonWritable);
  }
  // Before SPIR-V 1.3 a storage buffer is a BufferBlock struct in the Uniform class; from 1.3 on
  // it is a Block struct in the StorageBuffer class. The decoration and the storage class must
  // change together.
  b.addDecoration(type, uniform_form ? spv::DecorationBufferBlock : spv::DecorationBlock);
  spv::Id variable = b.createVariable(
      spv::NoPrecision, uniform_form ? spv::StorageClassUniform : spv::StorageClassStorageBuffer,
      type, name);
  b.addDecoration(variable, spv::DecorationDescriptorSet, 0);
  b.addDecoration(variable, spv::DecorationBinding, int(binding));
  return variable;
}

}  // namespace

// The body receives the loaded input words and returns the ids to store, and it emits its code
// inside the entry point. `b` must have been created for features.spirv_version, because the
// choices made here by version have to fit the module it writes.
std::vector<uint8_t> BuildWordKernel(SpirvBuilder& b,
                                     const SpirvShaderTranslator::Features& features,
                                     const WordKernelLayout& layout, const WordKernelBody& body) {
  const uint32_t version = features.spirv_version;
  b.setSource(spv::SourceLanguageUnknown, 0);
  b.addCapability(spv::CapabilityShader);
  // Float controls became core in SPIR-V 1.4, so older modules name the extension, and only when
  // one of the modes set further down needs it.
  if (version < 0x10400 &&
      (features.signed_zero_inf_nan_preserve_float32 || features.denorm_flush_to_zero_float32 ||
       features.rounding_mode_rte_float32)) {
    b.addExtension("SPV_KHR_float_controls");
  }
  spv::Id glsl = b.import("GLSL.std.450");
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);

  const bool uniform_form = version < 0x10300;
  // Access chains yield pointers in the storage class of their variable, so this must match the
  // choice made in DeclareWordBuffer.
  const spv::StorageClass buffer_class =
      uniform_form ? spv::StorageClassUniform : spv::StorageClassStorageBuffer;
  spv::Id type_uint = b.makeUintType(32);
  spv::Id inputs = DeclareWordBuffer(b, uniform_form, kBindingInputs, true, "kernel_inputs");
  spv::Id outputs = DeclareWordBuffer(b, uniform_form, kBindingOutputs, false, "kernel_outputs");
  spv::Id invocation_id = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                           b.makeVectorType(type_uint, 3), "invocation_id");
  b.addDecoration(invocation_id, spv::DecorationBuiltIn, spv::BuiltInGlobalInvocationId);

  spv::Function* main = b.makeEntryPoint("main");
  // Only x is read: groups are one invocation high and deep and are dispatched along x, so x alone
  // numbers the invocations.
  spv::Id invocation =
      b.createCompositeExtract(b.createLoad(invocation_id, spv::NoPrecision), type_uint, 0);
  // Gives a pointer to word i of this invocation's record, at index invocation * count + i. With 3
  // words per invocation, word 1 of invocation 2 is at index 7. The constant 0 in the chain
  // selects the struct's only member, the array.
  auto word = [&](spv::Id buffer, uint32_t count, uint32_t i) {
    spv::Id index =
        b.createBinOp(spv::OpIAdd, type_uint,
                      b.createBinOp(spv::OpIMul, type_uint, invocation, b.makeUintConstant(count)),
                      b.makeUintConstant(i));
    return b.createAccessChain(buffer_class, buffer, {b.makeIntConstant(0), index});
  };
  std::vector<spv::Id> input_words;
  for (uint32_t i = 0; i < layout.inputs_per_invocation; ++i) {
    input_words.push_back(
        b.createLoad(word(inputs, layout.inputs_per_invocation, i), spv::NoPrecision));
  }
  std::vector<spv::Id> results = body(b, glsl, input_words);
  // Results beyond the layout's count are dropped. If the body returns fewer, the remaining output
  // words are not written and keep the fill that RunWordKernel puts there.
  for (uint32_t i = 0; i < layout.outputs_per_invocation && i < results.size(); ++i) {
    spv::Id result = results[i];
    // The builder returns the same id for the same integer type, so comparing ids is enough. Other
    // results are bitcast, which keeps a float's exact bits, NaN payloads and zero signs included;
    // they must therefore be 32 bits wide.
    if (b.getTypeId(result) != type_uint) {
      result = b.createUnaryOp(spv::OpBitcast, type_uint, result);
    }
    b.createStore(result, word(outputs, layout.outputs_per_invocation, i));
  }
  b.makeReturn(false);
  b.leaveFunction();

  b.addExecutionMode(main, spv::ExecutionModeLocalSize, kWordKernelGroupSize, 1, 1);
  // Each float mode needs its own capability besides the execution mode, and the operand 32 limits
  // it to 32-bit floats.
  if (features.denorm_flush_to_zero_float32) {
    b.addCapability(spv::CapabilityDenormFlushToZero);
    b.addExecutionMode(main, spv::ExecutionModeDenormFlushToZero, 32);
  }
  if (features.signed_zero_inf_nan_preserve_float32) {
    b.addCapability(spv::CapabilitySignedZeroInfNanPreserve);
    b.addExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, 32);
  }
  if (features.rounding_mode_rte_float32) {
    b.addCapability(spv::CapabilityRoundingModeRTE);
    b.addExecutionMode(main, spv::ExecutionModeRoundingModeRTE, 32);
  }
  spv::Instruction* entry_point = b.addEntryPoint(spv::ExecutionModelGLCompute, main, "main");
  entry_point->addIdOperand(invocation_id);
  // From SPIR-V 1.4 the entry point lists each global variable it uses; before that the list may
  // hold only inputs and outputs, so the buffers must stay out.
  if (version >= 0x10400) {
    entry_point->addIdOperand(inputs);
    entry_point->addIdOperand(outputs);
  }

  std::vector<unsigned int> words;
  b.dump(words);
  std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

std::vector<uint8_t> BuildWordKernel(const SpirvShaderTranslator::Features& features,
                                     const WordKernelLayout& layout, const WordKernelBody& body) {
  SpirvBuilder builder(features.spirv_version, 1, nullptr);
  return BuildWordKernel(builder, features, layout, body);
}

// Pipelines are made only after PrepareLayout succeeds, so with neither layout set there is
// nothing to destroy. If only the set layout was made, layout_ is null, which the destroy call
// ignores. The map can also hold null pipelines from failed creations.
void SpirvWordKernelTest::TearDown() {
  if (layout_ || set_layout_) {
    const auto& functions = device().functions();
    const VkDevice vk_device = device().device();
    for (const auto& [module, pipeline] : pipelines_) {
      if (pipeline) {
        functions.vkDestroyPipeline(vk_device, pipeline, nullptr);
      }
    }
    functions.vkDestroyPipelineLayout(vk_device, layout_, nullptr);
    functions.vkDestroyDescriptorSetLayout(vk_device, set_layout_, nullptr);
  }
  SpirvGpuTest::TearDown();
}

// Creates the layouts on the first run and reuses them afterwards. One pair serves each kernel
// because they all have the same two storage buffers.
bool SpirvWordKernelTest::PrepareLayout() {
  if (layout_) {
    return true;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const VkDescriptorSetLayoutBinding bindings[] = {
      {kBindingInputs, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {kBindingOutputs, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
       nullptr}};
  VkDescriptorSetLayoutCreateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 2;
  set_info.pBindings = bindings;
  if (functions.vkCreateDescriptorSetLayout(vk_device, &set_info, nullptr, &set_layout_) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no descriptor set layout for the kernels";
    set_layout_ = VK_NULL_HANDLE;
    return false;
  }
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout_;
  if (functions.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &layout_) != VK_SUCCESS) {
    ADD_FAILURE() << "no pipeline layout for the kernels";
    layout_ = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Returns true with the output words of the real invocations in `outputs`; on failure it returns
// false and leaves `outputs` as it was. The module must use the bindings, group size and "main"
// entry point that BuildWordKernel emits.
bool SpirvWordKernelTest::RunWordKernel(const std::vector<uint8_t>& module,
                                        const WordKernelLayout& layout,
                                        const std::vector<uint32_t>& inputs,
                                        std::vector<uint32_t>* outputs) {
  namespace util = ui::vulkan::util;
  // The zero check comes first because it also protects the remainder from a division by zero.
  // Five words at two per invocation are refused.
  if (!layout.inputs_per_invocation || inputs.size() % layout.inputs_per_invocation) {
    ADD_FAILURE() << "the inputs are not a whole number of invocations";
    return false;
  }
  if (!PrepareLayout()) {
    return false;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  // Keyed by the full module bytes, so running the same kernel again skips validation and pipeline
  // creation. A failure leaves a null entry, and the next run with that module tries again.
  VkPipeline& pipeline = pipelines_[module];
  if (!pipeline) {
    VkShaderModule shader_module = CreateValidatedModule(module);
    if (!shader_module) {
      return false;
    }
    VkComputePipelineCreateInfo info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader_module;
    info.stage.pName = "main";
    info.layout = layout_;
    if (functions.vkCreateComputePipelines(vk_device, VK_NULL_HANDLE, 1, &info, nullptr,
                                           &pipeline) != VK_SUCCESS) {
      ADD_FAILURE() << "the driver made no pipeline of the kernel";
      pipeline = VK_NULL_HANDLE;
      return false;
    }
  }

  // Whole groups: the buffers are padded to them, so the kernel needs no bounds check.
  const uint32_t invocations = uint32_t(inputs.size() / layout.inputs_per_invocation);
  // Rounds up, so one invocation more than a group holds makes two groups.
  const uint32_t groups = (invocations + kWordKernelGroupSize - 1) / kWordKernelGroupSize;
  // Empty inputs dispatch no groups, but a Vulkan buffer cannot have size 0, so the buffers are
  // still sized for one group.
  const VkDeviceSize padded = VkDeviceSize{groups ? groups : 1} * kWordKernelGroupSize;
  const VkDeviceSize sizes[2] = {padded * layout.inputs_per_invocation * 4,
                                 padded * layout.outputs_per_invocation * 4};
  VkBuffer buffers[2] = {};
  VkDeviceMemory memory[2] = {};
  uint32_t memory_types[2] = {};
  void* mappings[2] = {};
  bool ready = true;
  // Stops at the first failure; the cleanup at the end then frees whatever was created.
  for (int i = 0; i < 2 && ready; ++i) {
    ready = util::CreateDedicatedAllocationBuffer(
                device(), sizes[i], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                util::MemoryPurpose::kReadback, buffers[i], memory[i], &memory_types[i]) &&
            functions.vkMapMemory(vk_device, memory[i], 0, VK_WHOLE_SIZE, 0, &mappings[i]) ==
                VK_SUCCESS;
  }
  bool finished = false;
  if (!ready) {
    ADD_FAILURE() << "no host-visible buffers for the kernel";
  } else {
    // Clears the whole buffer before copying, so the padding invocations in the last group read
    // zeros and not leftover memory.
    std::memset(mappings[0], 0, size_t(sizes[0]));
    std::memcpy(mappings[0], inputs.data(), inputs.size() * 4);
    // An output word that the kernel does not write reads back as 0xCDCDCDCD, which a test can
    // tell from a stored zero.
    std::memset(mappings[1], 0xCD, size_t(sizes[1]));
    for (int i = 0; i < 2; ++i) {
      // The mapped memory may not be coherent, so the inputs and the fill pattern are flushed
      // before the dispatch can use them.
      util::FlushMappedMemoryRange(device(), memory[i], memory_types[i], 0, sizes[i]);
    }

    const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(functions.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate_info.descriptorPool = pool;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &set_layout_;
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_EQ(functions.vkAllocateDescriptorSets(vk_device, &allocate_info, &set), VK_SUCCESS);
    VkDescriptorBufferInfo buffer_infos[2];
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
      buffer_infos[i] = {buffers[i], 0, VK_WHOLE_SIZE};
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = set;
      writes[i].dstBinding = i == 0 ? kBindingInputs : kBindingOutputs;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &buffer_infos[i];
    }
    functions.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

    VkCommandBuffer commands = BeginOneTimeCommands();
    functions.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    functions.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout_, 0, 1, &set,
                                      0, nullptr);
    functions.vkCmdDispatch(commands, groups, 1, 1);
    // Waiting for the submission does not by itself make shader writes visible to the host; this
    // barrier to the host stage does.
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    functions.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                   VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                   nullptr);
    SubmitAndWait(commands);
    // HasFatalFailure looks at the whole test so far, so a fatal failure from before this run also
    // makes it return false.
    finished = !HasFatalFailure();
    if (finished) {
      // On memory that is not coherent the host could still see the old fill, so the range is
      // invalidated before it is read.
      util::InvalidateMappedMemoryRange(device(), memory[1], memory_types[1], 0, sizes[1]);
      const uint32_t* words = static_cast<const uint32_t*>(mappings[1]);
      // Copies only the real invocations and drops the padding of the last group. This has to
      // happen before the mapped memory is freed below.
      outputs->assign(words, words + size_t(invocations) * layout.outputs_per_invocation);
    }
    functions.vkDestroyDescriptorPool(vk_device, pool, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    if (buffers[i]) {
      functions.vkDestroyBuffer(vk_device, buffers[i], nullptr);
      // Freeing the memory also ends its mapping, so no separate unmap is needed.
      functions.vkFreeMemory(vk_device, memory[i], nullptr);
    }
  }
  return finished;
}

}  // namespace qov::graphics::test
