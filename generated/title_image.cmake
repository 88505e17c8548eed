# The sample title's image fixture: the arguments with which the build's image writer makes the
# game folder of the sample ("default.xex" and its title-update patch "default.xexp"). A real
# translation folder has no such file: its game files come from the user.
#
# Title 6E1F0C37, version 2.0.0.0, patched to title update 2.0.1.0; the sample's image layout;
# the entry point is the sample's main function. Imports (sample_title.h): the variable import
# "xam.xex" 987 at 0x82000400, the import thunks of "xam.xex" 1500 and "xboxkrnl.exe" 131, two
# import thunks each of "xam.xex" 310, 2511 and 2513, the variable import "xboxkrnl.exe" 448
# (VdGpuClockInMHz) at 0x82000410 and the import thunk of "xam.xex" 1182 (XGetVideoCapabilities). A TLS header of 16 slots (without one the title has no slot to
# allocate). The data block below is the sample's own (tools/xdbf_writer), and so are its shaders
# (tools/ucode_assembler).
set(QOV_TITLE_IMAGE_ARGS
    --title-id 6E1F0C37
    --version 00000002
    --patch-version 00000102
    --image-base 82000000
    --image-size 01A60000
    --entry 82250200
    --stack-size 00040000
    --tls 10
    --compression basic
    --import xam.xex:3DB:var:82000400
    --import xam.xex:5DC:thunk:82250400
    --import xboxkrnl.exe:83:thunk:82250410
    --import xam.xex:136:thunk:82250540
    --import xam.xex:136:thunk:82250550
    --import xam.xex:9CF:thunk:82250560
    --import xam.xex:9CF:thunk:82250570
    --import xam.xex:9D1:thunk:82250580
    --import xam.xex:9D1:thunk:82250590
    --import xboxkrnl.exe:1C0:var:82000410
    --import xam.xex:49E:thunk:822577F0)

# The title's data block (achievements and their texts in two languages), the image's resource
# named by the title ID at 0x82014800.
set(QOV_TITLE_SAMPLE_DATA_BLOCK 6E1F0C37:82014800)

# The title's shaders (tools/ucode_assembler), the image's resource "shaders" at 0x82018000.
set(QOV_TITLE_SAMPLE_SHADERS shaders:82018000)

# The sample's game files, below generated/game_files: the game-folder step copies each next to
# default.xex under the same relative path. A real translation folder lists none; the user brings
# the game's files.
set(QOV_TITLE_GAME_FILES
    data/sample.bin
    data/extra.bin
    data/notes.txt
    data/run.txt
    Content/0000000000000000/6E1F0C37/00000001/SAMPLE_CONTENT_00001)
