"""Reference outputs of the converter's single-operator test graphs, computed with numpy and scipy
from TFLite's definitions. Usage: tflite_to_onnx_test.py <case>; prints the output, flattened."""
import sys

import numpy as np
import scipy.sparse


def ramp(shape, scale=2.0):
    """The test input: sin(0.37 i + 0.2) * scale over the flat (C-order) index."""
    n = int(np.prod(shape))
    return (np.sin(0.37 * np.arange(n) + 0.2) * scale).astype(np.float32).reshape(shape)


def weights(shape):
    n = int(np.prod(shape))
    return (np.cos(0.23 * np.arange(n)) * 0.5).astype(np.float32).reshape(shape)


def same_padding(size, kernel, stride, dilation=1):
    extent = (kernel - 1) * dilation + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + extent - size, 0)
    return out, total // 2


def conv(x, w, bias, stride, depth_multiplier=None, dilation=1):
    """TFLite CONV_2D (w: [O, KH, KW, I]) or DEPTHWISE_CONV_2D (w: [1, KH, KW, C*M]), SAME."""
    _, h, wd, c = x.shape
    kh, kw = w.shape[1], w.shape[2]
    oh, top = same_padding(h, kh, stride, dilation)
    ow, left = same_padding(wd, kw, stride, dilation)
    outc = w.shape[3] if depth_multiplier else w.shape[0]
    out = np.zeros((1, oh, ow, outc), np.float64)
    for oy in range(oh):
        for ox in range(ow):
            for o in range(outc):
                acc = bias[o]
                for ky in range(kh):
                    for kx in range(kw):
                        iy = oy * stride - top + ky * dilation
                        ix = ox * stride - left + kx * dilation
                        if not (0 <= iy < h and 0 <= ix < wd):
                            continue
                        if depth_multiplier:
                            acc += x[0, iy, ix, o // depth_multiplier] * w[0, ky, kx, o]
                        else:
                            acc += np.dot(x[0, iy, ix, :], w[o, ky, kx, :])
                out[0, oy, ox, o] = acc
    return out


def resize_bilinear(x, oh, ow, align_corners, half_pixel):
    """TFLite RESIZE_BILINEAR, written from its reference kernel's definition."""
    _, h, w, c = x.shape

    def source(o, size_in, size_out):
        if align_corners and size_out > 1:
            scale = (size_in - 1) / (size_out - 1)
        else:
            scale = size_in / size_out
        v = (o + 0.5) * scale - 0.5 if half_pixel else o * scale
        low = int(np.floor(v))
        return max(low, 0), min(low + 1 if v > low else low, size_in - 1), v - low

    out = np.zeros((1, oh, ow, c))
    for y in range(oh):
        y0, y1, dy = source(y, h, oh)
        for xx in range(ow):
            x0, x1, dx = source(xx, w, ow)
            out[0, y, xx] = (x[0, y0, x0] * (1 - dy) * (1 - dx) + x[0, y1, x0] * dy * (1 - dx) +
                             x[0, y0, x1] * (1 - dy) * dx + x[0, y1, x1] * dy * dx)
    return out


def main(case):
    if case == "conv_same_stride2":
        x = ramp((1, 5, 7, 2))
        out = conv(x, weights((3, 3, 3, 2)), [0.1, -0.2, 0.3], 2)
    elif case == "depthwise_same_stride2_dilated":
        x = ramp((1, 6, 5, 2))
        out = conv(x, weights((1, 3, 3, 4)), [0.0, 0.5, -0.5, 1.0], 2, depth_multiplier=2,
                   dilation=2)
    elif case.startswith("resize_"):
        x = ramp((1, 3, 4, 2))
        out = resize_bilinear(x, 5, 7, case == "resize_align_corners", case == "resize_half_pixel")
    elif case == "depth_to_space":
        x = ramp((1, 2, 3, 8))
        out = x.reshape(1, 2, 3, 2, 2, 2).transpose(0, 1, 3, 2, 4, 5).reshape(1, 4, 6, 2)
    elif case == "strided_slice_masks":
        out = ramp((2, 5, 6, 4))[:, 1:4:2, -1:0:-1, :]
    elif case == "strided_slice_ellipsis_new_axis_shrink":
        out = ramp((2, 5, 6, 4))[..., np.newaxis, 2]
    elif case == "strided_slice_shrink_negative":
        out = ramp((2, 5, 6, 4))[1, -2, 1:5:3]
    elif case == "densify_csr":
        # float16 values, dimension 1 sparse (uint8 indices), plus the input.
        data = np.array([1.5, -2.25, 3.0, 0.5, -1.0], np.float16).astype(np.float32)
        dense = scipy.sparse.csr_matrix((data, [1, 4, 0, 5, 2], [0, 2, 2, 4, 5]),
                                        shape=(4, 6)).toarray()
        out = dense + ramp((4, 6))
    elif case == "densify_blocks":
        # 2×2 blocks: block rows dense, block columns sparse (uint16 indices), blocks dense.
        blocks = np.arange(1, 13, dtype=np.float32).reshape(3, 2, 2)
        dense = scipy.sparse.bsr_matrix((blocks, [1, 0, 1], [0, 1, 3]), shape=(4, 4)).toarray()
        out = dense + ramp((4, 4))
    else:
        raise SystemExit(f"unknown case {case}")
    print(" ".join(repr(float(v)) for v in np.asarray(out, np.float64).ravel()))


if __name__ == "__main__":
    main(sys.argv[1])
