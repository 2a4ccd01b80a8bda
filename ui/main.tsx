// The page's entry: the settings load with this import, before the first render.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import './stores/settings';
import { InterfaceRoot } from './components/InterfaceRoot';

// The timeline's canvas writes in both faces; asked for now, they are there by its first drawing.
void document.fonts?.load('500 11px Inter');
void document.fonts?.load('500 11px "JetBrains Mono"');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <InterfaceRoot />
  </StrictMode>,
);
