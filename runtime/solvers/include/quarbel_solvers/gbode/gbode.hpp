// The generic Runge-Kutta integrator ("gbode"): explicit, diagonally implicit, fully implicit and
// multistep methods from the tableau catalogue, configured by the "-gb…" simulation flags.
//
// Modules of `quarbel_solvers::gbode`:
// - `conf`: the configuration record `GbConf` read from the flags, the raw flag reader
//   `raw_value`, the name tables and `conf::lookup`, `name_of`;
// - `linsol`: LU factorisations of the stage iteration matrices (`GbLu`, `linsol::factor`) and
//   the iteration-matrix store of the internal stage solver (`GbLinSys`);
// - `nls`: the internal stage-equation solver `GbNls` (diagonally implicit, multistep and
//   transformed fully implicit stages, contractive error estimators), `eval_at`, `kron_vec`;
// - `multirate`: the fast-state stage solve `GbfNls` of the two-rate mode over `MrStage`;
// - `nls_generic`: the generic stage-equation solve `GbNlsGeneric` over the residual systems
//   `StageResidual` and `IrkResidual`, with its own damped Newton and the retry ladder;
// - `nls_hook`: the hook through which an outside solver takes over the stage equations, and
//   the sparsity patterns (`NlsPattern`) that describe a stage system to it;
// - `tableau`, `tableau_data`: the coefficient records of the methods and their catalogue.
//
// FMUs cannot select this integrator: the flag check refuses "-s=gbode" and its shorthands. It is
// reached through its own interface.
#pragma once

#include "quarbel_solvers/gbode/conf.hpp"
#include "quarbel_solvers/gbode/linsol.hpp"
#include "quarbel_solvers/gbode/multirate.hpp"
#include "quarbel_solvers/gbode/nls.hpp"
#include "quarbel_solvers/gbode/nls_generic.hpp"
#include "quarbel_solvers/gbode/nls_hook.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/gbode/tableau_data.hpp"
