// The start size of a session's terminal, from the pixels its container offers.

// Average cell of the terminal font at 16 px, in CSS pixels.
export const CELL_WIDTH = 8.08;
export const CELL_HEIGHT = 19.25;
export const MIN_COLS = 40;
export const MIN_ROWS = 10;

// A container that has not been laid out yet measures 0; assume a typical window instead.
export const FALLBACK_WIDTH = 800;
export const FALLBACK_HEIGHT = 600;

export function sizeFromPixels(width, height) {
  const w = width > 0 ? width : FALLBACK_WIDTH;
  const h = height > 0 ? height : FALLBACK_HEIGHT;
  return {
    cols: Math.max(MIN_COLS, Math.floor(w / CELL_WIDTH)),
    rows: Math.max(MIN_ROWS, Math.floor(h / CELL_HEIGHT)),
  };
}
