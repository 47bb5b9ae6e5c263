// Prepares a picked image for upload: size and pixel checks, a downscale to at most
// 2048 pixels a side, and WebP (else PNG) encoding.

export const MAX_FILE_BYTES = 40 * 1024 * 1024;
export const MAX_PIXELS = 120000000;
export const MAX_SIDE = 2048;
const HEAD_BYTES = 65536;

export class PrepError extends Error {}

// Sides from the file's first octets, as the server reads them; null when unknown.
export function readDimensions(bytes) {
  const b = bytes;
  const n = b.length;
  const be16 = (i) => (b[i] << 8) | b[i + 1];
  const be32 = (i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];
  const le = (i, k) => {
    let v = 0;
    for (let j = k - 1; j >= 0; j--) v = v * 256 + b[i + j];
    return v;
  };
  const ascii = (i, s) => [...s].every((c, j) => b[i + j] === c.charCodeAt(0));

  if (n >= 24 && b[0] === 0x89 && ascii(1, "PNG") && ascii(12, "IHDR")) {
    return { width: be32(16), height: be32(20) };
  }
  if (n >= 6 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    let p = 2;
    while (p + 3 < n) {
      if (b[p] !== 0xff) {
        p++;
        continue;
      }
      p++;
      while (p < n && b[p] === 0xff) p++;
      if (p >= n) return null;
      const m = b[p];
      if (m === 0x01 || (m >= 0xd0 && m <= 0xd9)) {
        p++;
        continue;
      }
      if (p + 2 >= n) return null;
      if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
        if (p + 8 > n) return null;
        return { width: be16(p + 6), height: be16(p + 4) };
      }
      p = p + 1 + be16(p + 1);
    }
    return null;
  }
  if (n >= 30 && ascii(0, "RIFF") && ascii(8, "WEBP") && ascii(12, "VP8")) {
    const kind = String.fromCharCode(b[15]);
    if (kind === " " && b[23] === 0x9d && b[24] === 0x01 && b[25] === 0x2a) {
      return { width: le(26, 2) & 0x3fff, height: le(28, 2) & 0x3fff };
    }
    if (kind === "L" && b[20] === 0x2f) {
      const bits = le(21, 4);
      return { width: 1 + (bits & 0x3fff), height: 1 + Math.floor(bits / 16384) % 16384 };
    }
    if (kind === "X") return { width: 1 + le(24, 3), height: 1 + le(27, 3) };
  }
  return null;
}

function tooManyPixels(width, height) {
  return new PrepError(
    `That image is ${width}x${height} (${Math.round((width * height) / 1e6)} megapixels), which is too large to process. Please resize it first.`,
  );
}

function decode(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new PrepError("That file could not be read as an image."));
    };
    img.src = url;
  });
}

function canEncodeWebp() {
  const c = document.createElement("canvas");
  c.width = c.height = 1;
  return c.toDataURL("image/webp").startsWith("data:image/webp");
}

// Resolves with the Blob to upload, or rejects with a PrepError whose text is for the user.
export async function prepareImage(file) {
  if (file.size > MAX_FILE_BYTES) {
    const mb = (file.size / (1024 * 1024)).toFixed(0);
    throw new PrepError(`That image is ${mb} MB. Please use one under ${MAX_FILE_BYTES / (1024 * 1024)} MB.`);
  }
  const head = new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer());
  const known = readDimensions(head);
  if (known && known.width * known.height > MAX_PIXELS) throw tooManyPixels(known.width, known.height);

  const img = await decode(file);
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  if (!known && w * h > MAX_PIXELS) throw tooManyPixels(w, h);

  const scale = Math.min(1, MAX_SIDE / Math.max(w, h));
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(w * scale));
  canvas.height = Math.max(1, Math.round(h * scale));
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new PrepError("Could not prepare the image for upload.");
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height);

  const type = canEncodeWebp() ? "image/webp" : "image/png";
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, 0.9));
  if (!blob) throw new PrepError("Could not encode the image.");
  return blob;
}
