// What the select primitive needs from the browser that jsdom lacks, and a way to choose an item.
import { act, fireEvent, screen } from '@testing-library/react';

const proto = window.HTMLElement.prototype as unknown as Record<string, unknown>;
proto.hasPointerCapture ??= () => false;
proto.releasePointerCapture ??= () => {};
proto.scrollIntoView ??= () => {};

/** Opens the select whose trigger is given and picks the option with that accessible name. */
export async function chooseOption(trigger: HTMLElement, option: string | RegExp): Promise<void> {
  await act(async () => {
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'Enter' });
  });
  await act(async () => {
    fireEvent.click(screen.getByRole('option', { name: option }));
  });
}
