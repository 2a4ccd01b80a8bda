// The page's entry: the settings load with this import, before the first render.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import './stores/settings';
import { InterfaceRoot } from './components/InterfaceRoot';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <InterfaceRoot />
  </StrictMode>,
);
