// Canvas texts cut to a width: the longest start of the text, cut between user-perceived
// characters (never inside a letter, an accent or an emoji) and ending in an ellipsis.

export const ELLIPSIS = '…';

/** What measuring a text needs of a 2D context. */
type Measure = Pick<CanvasRenderingContext2D, 'measureText'>;

const graphemeSegmenter =
  typeof Intl !== 'undefined' && 'Segmenter' in Intl
    ? new Intl.Segmenter(undefined, { granularity: 'grapheme' })
    : null;

/** The text's user-perceived characters; code points where the page has no segmenter. */
export function graphemes(text: string): string[] {
  return graphemeSegmenter ? Array.from(graphemeSegmenter.segment(text), (s) => s.segment) : Array.from(text);
}

/**
 * The text as it fits in maxWidth CSS px in the context's font: whole when it fits, else cut with
 * an ellipsis; only the ellipsis where no character fits beside it, and nothing where not even that.
 */
export function fitText(ctx: Measure, text: string, maxWidth: number): string {
  const width = (t: string) => ctx.measureText(t).width;
  if (width(text) <= maxWidth) return text;
  if (width(ELLIPSIS) > maxWidth) return '';
  const parts = graphemes(text);
  const cut = (n: number) => parts.slice(0, n).join('').trimEnd() + ELLIPSIS;
  // The widest start that fits; the text's own width grows with each character it keeps.
  let lo = 0;
  let hi = parts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (width(cut(mid)) <= maxWidth) lo = mid;
    else hi = mid - 1;
  }
  return cut(lo);
}
