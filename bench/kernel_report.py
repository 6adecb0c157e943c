#!/usr/bin/env python3
"""Static performance report of the CUDA library's kernels.

Reads the machine code of the built library (cuobjdump) and prints, per kernel: registers,
spills, static shared memory and the occupancy they allow on sm_75 and sm_90 at the kernel's
launch block size. For the block-quantized product it counts the warp instructions of the
work each warp does per weight byte (single-row path) or per column block (batched path) in
the sm_90 machine code, and turns them into the ceiling they imply on the reference GPU
below: an instruction-issue bound next to the memory or FP32 bound.

sm_90 figures come from the library's sm_90 machine code when it ships some, and otherwise
from compiling its PTX with ptxas for sm_90, as the driver would at load.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

# The reference GPU of the ceilings (an H100 SXM): every figure the model uses, in one place.
GPU = {
    "name": "H100 SXM (sm_90)",
    "multiprocessors": 132,
    "schedulers": 4,  # warp instructions issued per clock per multiprocessor
    "clock_hz": 1.75e9,
    "dram_bytes_per_s": 3.35e12,
    "fp32_lanes": 128,  # FP32 fused multiply-adds per clock per multiprocessor
}

# Per-multiprocessor limits used for occupancy.
ARCH_LIMITS = {
    "sm_75": {"warps": 32, "blocks": 16, "registers": 65536, "shared": 65536,
              "shared_unit": 256, "shared_reserved": 0},
    "sm_90": {"warps": 64, "blocks": 32, "registers": 65536, "shared": 233472,
              "shared_unit": 128, "shared_reserved": 1024},
}
REGISTER_UNIT = 256  # registers are allocated per warp in units of 256
WARP_UNIT = 4  # and warps per multiprocessor in units of 4 (one per scheduler)

# Launch block sizes of kernels that do not use 256 threads. A kernel not listed is taken to
# use 256, and is marked so in the table.
BLOCK_THREADS = {
    "block_gemv_kernel": 256,
    "block_gemm_kernel": 64,
    "block_gemv_batch_kernel": 256,
    "decode_block_scales_kernel": 1024,
    "row_softmax_kernel": 512,
    "column_mean_kernel": 64,
    "polar_to_spectrum_kernel": 128,
    "compatibility_test_kernel": 1,
    "broadcast_kernel": 64,
}
DEFAULT_THREADS = 256

# Work of the block-quantized kernels, per warp, in the region whose instructions are counted.
# gemv: per iteration of its loop over column-block quads a thread covers `gemv_thread_rows(b)`
# weight rows of `GEMV_COLUMN_BLOCKS` column blocks, 8 codes of b bits each per row and block.
GEMV_COLUMN_BLOCKS = 4


def first_plane_width(bits):
    return 8 if bits == 8 else max(w for w in (4, 2, 1) if bits & w)


def gemv_thread_rows(bits):
    return min(16, 32 // first_plane_width(bits))


# gemm: its innermost loop, over column blocks; per iteration a block of `GEMM_WARPS` warps
# multiplies `GEMM_OUTPUTS` weight rows by `GEMM_INPUT_ROWS` input rows over 8 columns.
GEMM_WARPS = 2
GEMM_OUTPUTS = 64
GEMM_INPUT_ROWS = 32

# small batch: per iteration of its loop over column blocks a thread covers one weight row of
# one column block (8 codes of b bits) for up to `capacity` input rows; one thread per weight
# row, so the grid holds N / 32 warps.
SMALL_BATCH_CAPACITIES = [2, 4, 8, 16]


def small_batch_capacity(m):
    return next(c for c in SMALL_BATCH_CAPACITIES if m <= c)


def small_batch_figures(sass90):
    """{(bits, capacity): warp instructions per weight byte}."""
    figures = {}
    for mangled, instructions in sass90.items():
        m = re.search(r"block_gemv_batch_kernelILi(\d)ELi(\d+)E", mangled)
        if not m:
            continue
        bits, capacity = int(m.group(1)), int(m.group(2))
        found = loops(instructions)
        if found:
            figures[(bits, capacity)] = count_between(instructions, *found[-1]) / (32 * bits)
    return figures


# Layer shapes of the ceilings: (input features K, output features N).
LAYERS = [(4096, 4096), (4096, 14336)]
BATCHES = [2, 16, 64, 256]
MODEL_BITS = 4
MODEL_ROWS = [1, 2, 4, 8, 16, 17, 64, 256]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def demangle(names):
    if not names:
        return {}
    out = run(["c++filt"], input="\n".join(names)).splitlines()
    return dict(zip(names, out))


def short_name(pretty):
    """`void zk::map_kernel<zk::ExpKernel>(int, ...)` -> `map_kernel<ExpKernel>`."""
    name = pretty[len("void "):] if pretty.startswith("void ") else pretty
    name = name.replace("(anonymous namespace)::", "").replace("zk::", "")
    depth = 0
    for i, ch in enumerate(name):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            return name[:i]
    return name


def base_name(name):
    return name.split("<", 1)[0]


def parse_resource_usage(text):
    """{arch: {mangled: {'REG':…, 'SHARED':…, 'LOCAL':…, 'STACK':…}}} from cuobjdump -res-usage."""
    usage = collections.defaultdict(dict)
    arch, function = None, None
    for line in text.splitlines():
        m = re.match(r"\s*arch = (sm_\d+)", line)
        if m:
            arch = m.group(1)
            continue
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            function = m.group(1)
            continue
        if function and "REG:" in line:
            fields = dict(re.findall(r"(\w+):(\d+)", line))
            usage[arch][function] = {k: int(v) for k, v in fields.items()}
            function = None
    return usage


def parse_ptxas_log(text):
    """{mangled: {'REG':…, 'SHARED':…, 'LOCAL':…}} from ptxas -v."""
    usage, function = {}, None
    for line in text.splitlines():
        m = re.search(r"Compiling entry function '(\S+)'", line)
        if m:
            function = m.group(1)
            usage[function] = {"REG": 0, "SHARED": 0, "LOCAL": 0, "STACK": 0}
            continue
        if function is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores", line)
        if m:
            usage[function]["STACK"] = int(m.group(1))
            usage[function]["LOCAL"] = int(m.group(2))
        m = re.search(r"Used (\d+) registers", line)
        if m:
            usage[function]["REG"] = int(m.group(1))
            m2 = re.search(r"(\d+) bytes smem", line)
            usage[function]["SHARED"] = int(m2.group(1)) if m2 else 0
    return usage


def parse_sass(text):
    """{mangled: [(address, opcode text)]} from cuobjdump -sass."""
    functions, current = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            current = functions.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(.*?);", line)
        if m and current is not None:
            current.append((int(m.group(1), 16), m.group(2).strip()))
    return functions


def executed_instructions(instructions):
    """Instructions a warp issues on the kernel's path: all but padding NOPs and the closing
    branch-to-self."""
    body = [text for _, text in instructions if not re.search(r"\bNOP\b", text)]
    if body and re.match(r"BRA\b", body[-1]):
        body = body[:-1]
    return len(body)


def loops(instructions):
    """(first address, branch address) of every backward branch, outermost first; the closing
    branch-to-self is not a loop."""
    found = []
    for address, text in instructions:
        m = re.match(r"(@!?U?P\w+\s+)?BRA\s+(0x[0-9a-f]+)", text)
        if m and int(m.group(2), 16) < address:
            found.append((int(m.group(2), 16), address))
    return sorted(found, key=lambda loop: loop[0] - loop[1])


def count_between(instructions, first, last):
    return sum(1 for address, text in instructions
               if first <= address <= last and not re.search(r"\bNOP\b", text))


def occupancy(arch, registers, shared, threads):
    limits = ARCH_LIMITS[arch]
    warps_per_block = -(-threads // 32)
    by_blocks = limits["blocks"]
    registers_per_warp = -(-max(registers, 1) * 32 // REGISTER_UNIT) * REGISTER_UNIT
    warps_by_registers = limits["registers"] // registers_per_warp // WARP_UNIT * WARP_UNIT
    by_registers = warps_by_registers // warps_per_block
    block_shared = -(-(shared + limits["shared_reserved"]) // limits["shared_unit"]) * \
        limits["shared_unit"]
    by_shared = limits["shared"] // block_shared if block_shared else by_blocks
    by_warps = limits["warps"] // warps_per_block
    blocks = min(by_blocks, by_registers, by_shared, by_warps)
    return blocks, blocks * warps_per_block


def issue_rate():
    """Warp instructions per second of the whole reference GPU."""
    return GPU["multiprocessors"] * GPU["schedulers"] * GPU["clock_hz"]


def gemv_figures(sass90):
    rows = []
    for mangled, instructions in sorted(sass90.items()):
        m = re.search(r"block_gemv_kernelILi(\d)E", mangled)
        if not m:
            continue
        bits = int(m.group(1))
        found = loops(instructions)
        count = count_between(instructions, *found[0]) if found else \
            executed_instructions(instructions)
        weight_bytes = 32 * gemv_thread_rows(bits) * GEMV_COLUMN_BLOCKS * bits
        per_byte = count / weight_bytes
        issue_bound = issue_rate() / per_byte
        ceiling = min(issue_bound, GPU["dram_bytes_per_s"])
        rows.append((bits, count, per_byte, issue_bound, ceiling))
    return rows


def gemm_figures(sass90, usage90):
    rows = []
    for mangled, instructions in sorted(sass90.items()):
        m = re.search(r"block_gemm_kernelILi(\d)E", mangled)
        if not m:
            continue
        bits = int(m.group(1))
        found = loops(instructions)
        if not found:
            continue
        per_iteration = count_between(instructions, *found[-1])
        flops = 2.0 * GEMM_OUTPUTS * GEMM_INPUT_ROWS * 8
        flop_per_instruction = flops / (GEMM_WARPS * per_iteration)
        info = usage90.get(mangled, {})
        blocks_per_sm, _ = occupancy("sm_90", info.get("REG", 255), info.get("SHARED", 0),
                                     32 * GEMM_WARPS)
        rows.append((bits, per_iteration, flop_per_instruction, blocks_per_sm))
    return rows


def fp32_peak():
    return 2.0 * GPU["fp32_lanes"] * GPU["multiprocessors"] * GPU["clock_hz"]


def gemm_ceiling(flop_per_instruction, blocks_per_sm, k, n, m):
    """Issue-bound FLOP/s of the batched path for an M x K by K x N product, scaled by the
    share of the multiprocessors its grid keeps busy in its last wave."""
    grid = -(-n // GEMM_OUTPUTS) * -(-m // GEMM_INPUT_ROWS)
    slots = GPU["multiprocessors"] * max(blocks_per_sm, 1)
    waves = -(-grid // slots)
    busy = min(grid, GPU["multiprocessors"] * waves) / (GPU["multiprocessors"] * waves)
    useful = m / (-(-m // GEMM_INPUT_ROWS) * GEMM_INPUT_ROWS)
    rate = min(issue_rate() * flop_per_instruction, fp32_peak())
    return rate * busy * useful, grid


def collect(library, tools):
    cuobjdump = os.path.join(os.path.abspath(tools), "cuobjdump")
    usage = parse_resource_usage(run([cuobjdump, "-res-usage", library]))
    sass = {}
    for arch in usage:
        sass[arch] = parse_sass(run([cuobjdump, "-sass", "-arch", arch, library]))
    if "sm_90" not in usage:
        with tempfile.TemporaryDirectory() as work:
            run([cuobjdump, "-xptx", "all", os.path.abspath(library)], cwd=work)
            usage["sm_90"], sass["sm_90"] = {}, {}
            for ptx in sorted(f for f in os.listdir(work) if f.endswith(".ptx")):
                cubin = os.path.join(work, ptx + ".cubin")
                log = subprocess.run(
                    ["ptxas", "-arch=sm_90", "-v", "--fmad=false", os.path.join(work, ptx),
                     "-o", cubin], check=True, capture_output=True, text=True)
                usage["sm_90"].update(parse_ptxas_log(log.stdout + log.stderr))
                sass["sm_90"].update(parse_sass(run([cuobjdump, "-sass", cubin])))
    return usage, sass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", help="the CUDA library (libzk_ocu_impl_cuda_tavro.so)")
    parser.add_argument("--tools", required=True, help="folder holding cuobjdump")
    options = parser.parse_args()

    usage, sass = collect(options.library, options.tools)
    if "sm_75" not in usage:
        sys.exit("the library holds no sm_75 machine code")
    names = demangle(sorted(set(usage["sm_75"]) | set(usage["sm_90"])))

    print(f"Kernels of {os.path.basename(options.library)}; machine code for: "
          f"{', '.join(sorted(usage))}")
    print("occupancy: resident blocks / warps per multiprocessor at the launch block size "
          "(* = block size assumed 256)\n")
    header = (f"{'kernel':<44} {'thr':>5} | {'sm_75 reg':>9} {'spill':>5} {'smem':>6} "
              f"{'occ':>7} | {'sm_90 reg':>9} {'spill':>5} {'occ':>7}")
    print(header)
    print("-" * len(header))
    spills = []
    for mangled in sorted(usage["sm_75"], key=lambda f: short_name(names[f])):
        name = short_name(names[mangled])
        threads = BLOCK_THREADS.get(base_name(name))
        marker = "" if threads else "*"
        threads = threads or DEFAULT_THREADS
        cells = []
        for arch in ("sm_75", "sm_90"):
            info = usage[arch].get(mangled)
            if info is None:
                cells.append(None)
                continue
            blocks, warps = occupancy(arch, info["REG"], info.get("SHARED", 0), threads)
            cells.append((info["REG"], info.get("LOCAL", 0), info.get("SHARED", 0),
                          f"{blocks}/{warps}"))
            if info.get("LOCAL", 0):
                spills.append(f"{name} ({arch}: {info['LOCAL']} bytes)")
        a, b = cells
        line = f"{name[:44]:<44} {str(threads) + marker:>5} | "
        line += f"{a[0]:>9} {a[1]:>5} {a[2]:>6} {a[3]:>7} | " if a else f"{'-':>31} | "
        line += f"{b[0]:>9} {b[1]:>5} {b[3]:>7}" if b else f"{'-':>23}"
        print(line)
    print(f"\nspills: {', '.join(spills) if spills else 'none'}")

    print(f"\nReference GPU: {GPU['name']}, {GPU['multiprocessors']} multiprocessors x "
          f"{GPU['schedulers']} schedulers at {GPU['clock_hz'] / 1e9:.2f} GHz "
          f"({issue_rate() / 1e12:.3f} T warp instructions/s), "
          f"{GPU['dram_bytes_per_s'] / 1e12:.2f} TB/s, FP32 peak {fp32_peak() / 1e12:.1f} TFLOP/s")

    print("\nBlock-quantized product, single-row path (block_gemv_kernel, sm_90 machine code):")
    print(f"{'bits':>4} {'instr/iter':>10} {'instr/byte':>10} {'issue bound':>12} "
          f"{'ceiling':>9} {'of DRAM':>8}")
    for bits, count, per_byte, issue_bound, ceiling in gemv_figures(sass["sm_90"]):
        print(f"{bits:>4} {count:>10} {per_byte:>10.3f} {issue_bound / 1e12:>9.2f} TB/s "
              f"{ceiling / 1e12:>6.2f} TB/s {100 * ceiling / GPU['dram_bytes_per_s']:>7.0f}%")

    print("\nBlock-quantized product, batched path (block_gemm_kernel, sm_90 machine code):")
    gemm = gemm_figures(sass["sm_90"], usage["sm_90"])
    print(f"{'bits':>4} {'instr/iter':>10} {'FLOP/instr':>10} {'blocks/SM':>9}  "
          + "  ".join(f"{k}x{n} M={m}" for k, n in LAYERS for m in BATCHES))
    for bits, per_iteration, flop_per_instruction, blocks_per_sm in gemm:
        cells = []
        for k, n in LAYERS:
            for m in BATCHES:
                rate, _ = gemm_ceiling(flop_per_instruction, blocks_per_sm, k, n, m)
                cells.append(f"{rate / 1e12:>{len(f'{k}x{n} M={m}') - 7}.2f} TFLOP/s")
        print(f"{bits:>4} {per_iteration:>10} {flop_per_instruction:>10.2f} {blocks_per_sm:>9}  "
              + "  ".join(cells))
    print(f"\nModelled time of one {LAYERS[1][0]} x {LAYERS[1][1]} layer at {MODEL_BITS} bits by "
          "input rows, on the path the library takes (the slower of the issue and memory "
          "bounds):")
    gemv = {bits: ceiling for bits, _, _, _, ceiling in gemv_figures(sass["sm_90"])}
    gemm_by_bits = {bits: (fpi, bps) for bits, _, fpi, bps in gemm}
    k, n = LAYERS[1]
    weight_bytes = k * n * MODEL_BITS / 8
    single = weight_bytes / gemv[MODEL_BITS]
    small = small_batch_figures(sass["sm_90"])
    schedulers = GPU["multiprocessors"] * GPU["schedulers"]
    print(f"{'M':>5} {'path':>11} {'time':>10} {'x M=1':>7}")
    for m in MODEL_ROWS:
        if m == 1:
            path, seconds = "single-row", single
        elif m <= SMALL_BATCH_CAPACITIES[-1] and (MODEL_BITS, small_batch_capacity(m)) in small:
            # Issue-bound, scaled by the share of the schedulers its N / 32 warps occupy.
            per_byte = small[(MODEL_BITS, small_batch_capacity(m))]
            fill = min(1.0, (n / 32) / schedulers)
            path = "small-batch"
            seconds = max(weight_bytes * per_byte / issue_rate() / fill,
                          weight_bytes / GPU["dram_bytes_per_s"])
        else:
            fpi, bps = gemm_by_bits[MODEL_BITS]
            rate, _ = gemm_ceiling(fpi, bps, k, n, m)
            path = "batched"
            seconds = max(2.0 * m * k * n / rate, weight_bytes / GPU["dram_bytes_per_s"])
        print(f"{m:>5} {path:>11} {seconds * 1e6:>7.1f} us {seconds / single:>7.1f}")
    print("\nCeilings are upper bounds from instruction issue, DRAM bandwidth and grid fill alone; "
          "latency, caches and scheduling are not modelled.")


if __name__ == "__main__":
    main()
