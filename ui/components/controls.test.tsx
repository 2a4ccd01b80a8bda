import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { settingsStore } from '../stores/settings';
import { Button } from './controls/Button';
import { CheckField } from './controls/CheckField';
import { nameToCommit, ProjectNameField } from './ProjectNameField';

describe('Button', () => {
  it('ignores clicks while loading, even when not disabled, and says it is busy', () => {
    const onClick = vi.fn();
    const { rerender } = render(
      <Button loading disabled={false} onClick={onClick}>
        Export
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Export' });
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button.getAttribute('aria-busy')).toBe('true');
    rerender(
      <Button onClick={onClick} kbd="⌘E">
        Export
      </Button>,
    );
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(button.textContent).toBe('Export⌘E');
  });
});

describe('CheckField', () => {
  it('reports plain booleans and shows the hint in parentheses only when given', () => {
    const onChange = vi.fn();
    const { container, rerender } = render(<CheckField id="d" checked={false} onChange={onChange} label="Drift" />);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(onChange).toHaveBeenCalledWith(true);
    expect(container.textContent).toBe('Drift');
    rerender(<CheckField id="d" checked onChange={onChange} label="Drift" hint="slow" />);
    expect(container.textContent).toBe('Drift(slow)');
  });
});

describe('project name', () => {
  it.each([
    // typed, stored, shown when created → renamed to
    ['Wedding', 'Untitled', 'Untitled project', 'Wedding'],
    ['  Wedding  ', 'Untitled', 'Untitled project', 'Wedding'],
    ['', 'Day 1', 'Day 1', null],
    ['   ', 'Day 1', 'Day 1', null],
    ['Day 1', 'Day 1', 'Day 1', null],
    ['Untitled project', 'Untitled', 'Untitled project', null], // left without typing
    ['Untitled', 'Новий проєкт', 'Untitled project', 'Untitled'],
  ])('%j over %j (shown %j) commits %j', (typed, stored, shown, expected) => {
    expect(nameToCommit(typed, stored, shown)).toBe(expected);
  });

  it('shows "Untitled project" for the core\'s name and commits once on Enter', () => {
    const onRename = vi.fn();
    render(<ProjectNameField projectId="p" name="Untitled" onRename={onRename} />);
    const field = screen.getByRole('textbox', { name: 'Project name' }) as HTMLInputElement;
    expect(field.value).toBe('Untitled project');
    field.focus();
    fireEvent.blur(field);
    expect(onRename).not.toHaveBeenCalled();
    field.focus();
    fireEvent.change(field, { target: { value: 'Wedding ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onRename).toHaveBeenCalledTimes(1);
    expect(onRename).toHaveBeenCalledWith('Wedding');
  });

  it.each([
    // language at mount → after the switch, what is typed, then what is shown and stored
    ['en', 'de', null, 'Unbenanntes Projekt', null],
    ['de', 'fr', null, 'Projet sans titre', null],
    ['en', 'de', 'Hochzeit', 'Hochzeit', 'Hochzeit'],
    ['fr', 'en', '', 'Untitled project', null],
  ] as const)('mounted in %s, switched to %s, typed %j: shows %j and stores %j', (from, to, typed, shown, stored) => {
    const onRename = vi.fn();
    act(() => settingsStore.getState().setLang(from));
    const { container } = render(<ProjectNameField projectId="p" name="Untitled" onRename={onRename} />);
    act(() => settingsStore.getState().setLang(to));
    const field = container.querySelector('input')!;
    field.focus();
    if (typed !== null) fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    expect(field.value).toBe(shown);
    expect(onRename.mock.calls).toEqual(stored === null ? [] : [[stored]]);
    act(() => settingsStore.getState().setLang('en'));
  });
});
